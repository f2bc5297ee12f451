/*
 * Converts between plaintext and sealed lengths by arithmetic alone, going through the number of
 * chunks.
 */
#include "backup/format/envelope_size.h"

#include <limits>

#include "backup/format/envelope_cipher.h"

namespace qm {

std::uint64_t envelope::chunk_count(std::uint64_t n, std::uint32_t chunk_size) {
  const std::uint64_t full = n / chunk_size + (n % chunk_size != 0 ? 1 : 0);
  // An empty plaintext still has one chunk, which is only a tag.
  return full == 0 ? 1 : full;
}

std::uint64_t envelope::sealed_size(std::uint64_t n, std::uint32_t chunk_size) {
  const std::uint64_t framing = kTagLen * chunk_count(n, chunk_size) + kPrefixLen;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Compares by subtraction, because n + framing itself could wrap.
  return n > most - framing ? most : n + framing;
}

std::optional<std::uint64_t> envelope::plaintext_size(std::uint64_t g, std::uint32_t chunk_size) {
  if (g < kSmallestSealed) return std::nullopt;
  const std::uint64_t stride = std::uint64_t{chunk_size} + kTagLen;
  const std::uint64_t rest = g - kSmallestSealed;
  std::uint64_t chunks = rest / stride + (rest % stride != 0 ? 1 : 0);
  if (chunks == 0) chunks = 1;
  if (g - kPrefixLen < kTagLen * chunks) return std::nullopt;
  const std::uint64_t p = g - kPrefixLen - kTagLen * chunks;
  // Sealing the candidate again rejects impossible lengths: with 1,048,576-byte chunks, g =
  // 1,048,612 gives p = 1,048,577, which seals to 1,048,628.
  if (sealed_size(p, chunk_size) != g) return std::nullopt;
  return p;
}

}  // namespace qm
