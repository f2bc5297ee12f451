// Version-7 UUIDs (RFC 9562): a 48-bit Unix-millisecond timestamp followed by
// a counter and random bits, written as 36 characters of lower-case
// hexadecimal with hyphens. The one generator of the program: identifiers it
// hands out within a process strictly increase, also when many are made in
// the same millisecond or the wall clock steps back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace qm {

// Hands out strictly increasing version-7 UUIDs. A 42-bit counter, seeded at
// random each new millisecond, fills the bits after the version digit; when
// the clock stands still or steps back the counter goes on from the last
// value, and on overflow the timestamp is carried forward by one.
class UuidV7Generator {
 public:
  explicit UuidV7Generator(const Clock& clock = system_clock()) : clock_(clock) {}
  UuidV7Generator(const UuidV7Generator&) = delete;
  UuidV7Generator& operator=(const UuidV7Generator&) = delete;

  std::string next();

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
};

// A new identifier from the process-wide generator over the system clock.
// One instance serves the whole process so that its identifiers increase.
std::string new_uuid_v7();

}  // namespace qm
