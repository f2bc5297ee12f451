// Clock: the two clocks the program reads — UTC wall time and a monotonic
// clock — behind one interface, so tests can stand at midnight or move time
// forward without waiting.
#pragma once

#include <chrono>

namespace qm {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_utc() const = 0;
  virtual std::chrono::steady_clock::time_point now_monotonic() const = 0;
};

// The machine's own clocks.
const Clock& system_clock();

}  // namespace qm
