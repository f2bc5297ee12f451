// Clock: the two clocks the program reads — UTC wall time and a monotonic
// clock — behind one interface, so tests can stand at midnight or move time
// forward without waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace qm {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_utc() const = 0;
  virtual std::chrono::steady_clock::time_point now_monotonic() const = 0;
};

// The machine's own clocks.
const Clock& system_clock();

// Whole Unix seconds of `clock`'s UTC time, truncated; 0 for a time before
// 1970, so that a stored time is never negative.
std::int64_t unix_seconds(const Clock& clock);

// Nanoseconds since the Unix epoch of `clock`'s UTC time, as precise as the
// clock gives them; 0 for a time before 1970, like unix_seconds.
std::int64_t unix_nanoseconds(const Clock& clock);

}  // namespace qm
