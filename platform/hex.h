// Lower-case hexadecimal text of bytes, and its strict reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::string to_hex(std::span<const std::uint8_t> bytes);
// The value of one hexadecimal digit of either case; -1 for any other byte.
int hex_digit_value(char c);
// Accepts upper and lower case; nothing on an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace qm
