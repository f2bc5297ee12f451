/*
 * Packs whole five-byte groups into 5-bit values and unpacks them again, reads one typed character
 * as such a value, and computes the CRC-24 from which line_check takes two more. The functions
 * keep no state, and only line_check calls another of them. The caller sizes each output span; the
 * asserts state the exact size expected.
 */
#include "backup/format/recovery_codec.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>

namespace qm::recovery {

std::optional<std::uint8_t> decode_symbol(char32_t c) {
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  // These letters are missing from kAlphabet, so they must be mapped before the lookup; the case
  // fold above lets one test serve both cases.
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  // Tested before the cast to char, which would keep only the low eight bits: U+0141 would become
  // 0x41 and pass for 'A', value 10.
  if (c >= 0x80) return std::nullopt;
  const std::size_t at = kAlphabet.find(static_cast<char>(c));
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(at);
}

void encode_base32(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> values) {
  assert(bytes.size() % kGroupBytes == 0);
  assert(values.size() == bytes.size() / kGroupBytes * kGroupSymbols);
  for (std::size_t group = 0; group < bytes.size() / kGroupBytes; ++group) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < kGroupBytes; ++i)
      bits = (bits << 8) | bytes[group * kGroupBytes + i];
    for (std::size_t i = 0; i < kGroupSymbols; ++i) {
      // The shift falls from 35 to 0 across the 40 bits: a group of 0xFF and four zero bytes gives
      // 31, 28 and six zeros.
      values[group * kGroupSymbols + i] = static_cast<std::uint8_t>((bits >> (35 - 5 * i)) & 31);
    }
  }
}

void symbols_to_bytes(std::span<const std::uint8_t> values, std::span<std::uint8_t> bytes) {
  assert(values.size() % kGroupSymbols == 0);
  assert(bytes.size() == values.size() / kGroupSymbols * kGroupBytes);
  for (std::size_t group = 0; group < values.size() / kGroupSymbols; ++group) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < kGroupSymbols; ++i) {
      bits = (bits << 5) | (values[group * kGroupSymbols + i] & 31u);
    }
    for (std::size_t i = 0; i < kGroupBytes; ++i) {
      bytes[group * kGroupBytes + i] = static_cast<std::uint8_t>(bits >> (32 - 8 * i));
    }
  }
}

std::uint32_t crc24(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kInit = 0xB704CE;
  constexpr std::uint32_t kPoly = 0x1864CFB;
  std::uint32_t crc = kInit;
  for (const std::uint8_t byte : bytes) {
    crc ^= static_cast<std::uint32_t>(byte) << 16;
    for (int bit = 0; bit < 8; ++bit) {
      crc <<= 1;
      // kPoly has bit 24 set too, so the XOR also clears the bit just shifted out and crc stays
      // within 24 bits.
      if (crc & 0x1000000) crc ^= kPoly;
    }
  }
  return crc & 0xFFFFFF;
}

std::array<std::uint8_t, 2> line_check(std::uint8_t index,
                                       std::span<const std::uint8_t, kGroupSymbols> values) {
  std::array<std::uint8_t, 1 + kGroupSymbols> input{index};
  std::copy(values.begin(), values.end(), input.begin() + 1);
  const std::uint32_t crc = crc24(input);
  sodium_memzero(input.data(), input.size());  // a line's values are key bits
  // Only the low ten bits are used: 0xC5EE0A ends in 10000 01010, which gives 16 and 10.
  return {static_cast<std::uint8_t>((crc >> 5) & 31), static_cast<std::uint8_t>(crc & 31)};
}

}  // namespace qm::recovery
