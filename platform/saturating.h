// Sizes, counts and ordinals are unsigned 64-bit and add with saturation: a
// total that cannot be held stays at the largest value rather than wrapping
// round to a small one, which would pass a space check or hand out an
// ordinal already in use.
#pragma once

#include <cstdint>
#include <limits>

namespace qm {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace qm
