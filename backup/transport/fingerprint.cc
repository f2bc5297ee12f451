/*
 * Makes certificate pins and turns them into display text and back. of_der hashes a certificate
 * into a pin, to_hex writes one in groups, and parse_hex reads text: it strips the separators,
 * checks the digit count, then decodes. A refusal goes out as DestinationUnavailable with one of
 * two fixed reasons.
 */
#include "backup/transport/fingerprint.h"

#include <sodium.h>

#include "backup/objects/errors/destination.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace qm {
namespace fingerprint_detail {

constexpr std::size_t kGroupDigits = 4;

std::unexpected<SvcFileError> refuse(std::string_view reason) {
  return std::unexpected(SvcFileError(svc_error::DestinationUnavailable{std::string(reason)}));
}

// The text without white space and dashes; nothing when what is left is not
// all ASCII hexadecimal digits (ill-formed bytes are no digits either).
std::optional<std::string> hex_digits(std::string_view text) {
  std::string digits;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = next_code_point(text, pos);
    if (cp && (*cp == U'-' || is_unicode_white_space(*cp))) continue;
    // The range test must come before the cast: U+0130 narrowed to a char would be 0x30 and read
    // as the digit 0.
    if (!cp || *cp > 0x7f || hex_digit_value(static_cast<char>(*cp)) < 0) return std::nullopt;
    digits += static_cast<char>(*cp);
  }
  return digits;
}

}  // namespace fingerprint_detail

bool operator==(const CertificatePin& a, const CertificatePin& b) {
  return sodium_memcmp(a.bytes.data(), b.bytes.data(), CertificatePin::kSize) == 0;
}

namespace fingerprint {

std::string to_hex(const CertificatePin& pin) {
  const std::string digits = qm::to_hex(pin.bytes);
  std::string out;
  out.reserve(kDisplayChars);
  // The 64 digits give i = 0, 4, and so on to 60: 16 groups, with a dash before all but the first.
  for (std::size_t i = 0; i < digits.size(); i += fingerprint_detail::kGroupDigits) {
    if (i != 0) out += '-';
    out.append(digits, i, fingerprint_detail::kGroupDigits);
  }
  return out;
}

std::expected<CertificatePin, SvcFileError> parse_hex(std::string_view text) {
  using namespace fingerprint_detail;
  const auto digits = hex_digits(text);
  if (!digits || digits->size() % 2 != 0) return refuse(kNotHexadecimal);
  // The copy below relies on this: 64 digits decode to 32 bytes, just what pin.bytes holds.
  if (digits->size() != 2 * CertificatePin::kSize) return refuse(kWrongLength);
  const auto bytes = from_hex(*digits);
  if (!bytes) return refuse(kNotHexadecimal);
  CertificatePin pin;
  std::copy(bytes->begin(), bytes->end(), pin.bytes.begin());
  return pin;
}

CertificatePin of_der(std::span<const std::uint8_t> der) {
  Sha256 hash;
  hash.update(der);
  return CertificatePin{hash.finish()};
}

}  // namespace fingerprint
}  // namespace qm
