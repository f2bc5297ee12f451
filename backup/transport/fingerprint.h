// The pin of a paired host's TLS certificate: the SHA-256 of the DER bytes
// of its leaf certificate, shown and stored as 16 groups of four lower-case
// hexadecimal digits joined by "-" ("0001-0203-…-1e1f", 79 characters).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace qm {

struct CertificatePin {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  // In constant time (sodium_memcmp): a pin decides whom a connection trusts.
  friend bool operator==(const CertificatePin& a, const CertificatePin& b);
};

namespace fingerprint {

inline constexpr std::string_view kNotHexadecimal = "the fingerprint is not hexadecimal";
inline constexpr std::string_view kWrongLength = "a fingerprint must be 32 bytes";
// The display form's length: 64 digits and 15 dashes.
inline constexpr std::size_t kDisplayChars = 79;

// The display form. Cannot fail.
std::string to_hex(const CertificatePin& pin);

// Reads a pin leniently: every Unicode white-space character and every "-"
// is dropped wherever it stands, and the rest must be 64 hexadecimal digits
// of either case. Fails with DestinationUnavailable carrying kNotHexadecimal
// (an odd number of digits or any other character, U+200B included, which
// is no white space) or kWrongLength (an even number other than 64).
std::expected<CertificatePin, SvcFileError> parse_hex(std::string_view text);

// The pin of a certificate given as its DER bytes.
CertificatePin of_der(std::span<const std::uint8_t> der);

}  // namespace fingerprint
}  // namespace qm
