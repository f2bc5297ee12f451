// A count as a reply's 32-bit field carries it: counts past 2^32 - 1 are
// written as the largest, never wrapped.
#pragma once

#include <cstdint>
#include <limits>

namespace qm::records {

constexpr std::uint32_t count_field(std::uint64_t count) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(count < kMost ? count : kMost);
}

}  // namespace qm::records
