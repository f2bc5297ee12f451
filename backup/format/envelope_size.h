// Sizes of sealed objects: a 19-byte prefix, then one 16-byte tag per chunk
// of c plaintext bytes (the last chunk shorter, or empty for an empty
// plaintext). The envelope transport predicts and checks stored sizes with
// these, without reading objects.
#pragma once

#include <cstdint>
#include <optional>

namespace qm::envelope {

inline constexpr std::uint64_t kPrefixLen = 19;
// A sealed empty object: the prefix and one tag.
inline constexpr std::uint64_t kSmallestSealed = 35;

// The chunks of an n-byte plaintext: max(1, ceil(n / c)).
std::uint64_t chunk_count(std::uint64_t n, std::uint32_t chunk_size);
// n + 16 * chunk_count(n) + 19, saturating at the largest 64-bit value.
std::uint64_t sealed_size(std::uint64_t n, std::uint32_t chunk_size);
// The plaintext length that seals to exactly `g` bytes, or none.
std::optional<std::uint64_t> plaintext_size(std::uint64_t g, std::uint32_t chunk_size);

}  // namespace qm::envelope
