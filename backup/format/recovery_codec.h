// The two small codecs of the printable codes (the recovery code and both
// pairing codes): Crockford base32 with its lenient symbol reader, and the
// CRC-24 of OpenPGP.
//
// The alphabet has 32 symbols, "0123456789ABCDEFGHJKMNPQRSTVWXYZ"; a symbol's
// value is its position. Bytes go five at a time into eight symbol values,
// most significant bits first; callers always pass whole groups, so there
// is no padding symbol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm::recovery {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kGroupBytes = 5;
inline constexpr std::size_t kGroupSymbols = 8;

// The value of a typed character: a digit, or an alphabet letter in either
// ASCII case; "I", "i", "L" and "l" read as 1 and "O" and "o" as 0, the
// digits they are mistaken for. "U", every other character and every
// non-ASCII character are no symbol.
std::optional<std::uint8_t> decode_symbol(char32_t c);

// Writes the symbol values (0 to 31) of `bytes`, whose size is a multiple of
// five, into `values`, which holds 8/5 as many.
void encode_base32(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> values);

// The other way: `values` (a multiple of eight, each below 32) into
// `bytes`, which holds 5/8 as many.
void symbols_to_bytes(std::span<const std::uint8_t> values, std::span<std::uint8_t> bytes);

// OpenPGP's CRC-24 (RFC 4880): initial value 0xB704CE, polynomial 0x1864CFB,
// most significant bit first, no reflection, no final XOR. Stored as three
// bytes, most significant first.
std::uint32_t crc24(std::span<const std::uint8_t> bytes);

// The two check values of a recovery-code line: the CRC-24 of the line's
// 0-based index followed by its eight symbol values, bits 5 to 9 and then
// bits 0 to 4. Covering the index makes two exchanged lines fail.
std::array<std::uint8_t, 2> line_check(std::uint8_t index,
                                       std::span<const std::uint8_t, kGroupSymbols> values);

}  // namespace qm::recovery
