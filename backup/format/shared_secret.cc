#include "backup/format/shared_secret.h"

#include "errors/error.h"
#include "platform/hex.h"
#include "platform/text.h"

namespace qm::shared_secret {
namespace parse_hex_detail {

constexpr std::string_view kNotHex = "the shared secret is not valid hex: ";

// The first character of `text` that is not a hexadecimal digit, as a
// message; none when every byte is a digit.
std::optional<std::string> invalid_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) >= 0) continue;
    // Quoted whole, a character of several bytes too; bytes that are not
    // UTF-8 read as U+FFFD.
    std::size_t end = i;
    const std::optional<char32_t> cp = next_code_point(text, end);
    std::string character;
    append_utf8(character, cp.value_or(U'\uFFFD'));
    return svc_error::concat(kNotHex, "Invalid character '", character, "' at position ", i);
  }
  return std::nullopt;
}

}  // namespace parse_hex_detail

std::expected<SecretBytes, std::string> parse_hex(std::string_view text) {
  using namespace parse_hex_detail;
  const std::string_view digits = trim_unicode_white_space(text);
  if (auto refused = invalid_character(digits)) return std::unexpected(std::move(*refused));
  if (digits.size() % 2 != 0) {
    return std::unexpected(svc_error::concat(kNotHex, "Odd number of digits"));
  }
  SecretBytes secret = SecretBytes::zeroed(digits.size() / 2);
  const auto out = secret.mutable_bytes();
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) << 4 |
                                       hex_digit_value(digits[2 * i + 1]));
  }
  if (secret.size() < kMinBytes) {
    return std::unexpected(svc_error::concat("a shared secret must be at least ", kMinBytes,
                                             " bytes; this one is ", secret.size()));
  }
  return secret;
}

}  // namespace qm::shared_secret
