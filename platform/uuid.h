// UUIDs (RFC 9562), written as 36 characters of lower-case hexadecimal with
// hyphens (8-4-4-4-12).
//
// Version 7, the identifiers of rows and generations: a 48-bit
// Unix-millisecond timestamp followed by a counter and random bits. The one
// generator of the program: identifiers it hands out within a process
// strictly increase, also when many are made in the same millisecond or the
// wall clock steps back.
//
// Version 4, for identifiers that must say nothing about when they were made
// (saved destinations, run ids): 122 random bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace qm {

// Hands out strictly increasing version-7 UUIDs. A 42-bit counter, seeded at
// random each new millisecond, fills the bits after the version digit; when
// the clock stands still or steps back the counter goes on from the last
// value, and on overflow the timestamp is carried forward by one. Random
// bits come from a small pool refilled from the system's source, so a table
// of many rows costs one system call per few dozen identifiers, not one each.
class UuidV7Generator {
 public:
  explicit UuidV7Generator(const Clock& clock = system_clock()) : clock_(clock) {}
  UuidV7Generator(const UuidV7Generator&) = delete;
  UuidV7Generator& operator=(const UuidV7Generator&) = delete;

  std::string next();

 private:
  // The next 64 random bits of the pool; called with mu_ held.
  std::uint64_t random_u64();

  const Clock& clock_;
  std::mutex mu_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
  std::array<std::uint8_t, 512> pool_{};
  std::size_t pool_next_ = pool_.size();
};

// A new identifier from the process-wide generator over the system clock.
// One instance serves the whole process so that its identifiers increase.
std::string new_uuid_v7();

// A new version-4 identifier, its random bits from the system's source.
std::string new_uuid_v4();

// The same kind of identifier as 32 lower-case hexadecimal digits without
// hyphens (its 13th digit 4, its 17th one of 8, 9, a, b): the nonce of a
// paired host's request signature.
std::string new_uuid_v4_hex();

// The 36-character lower-case hyphenated text of 16 bytes.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace qm
