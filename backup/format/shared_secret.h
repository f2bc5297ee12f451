// The text form of a paired host's shared secret: hexadecimal digits, two a
// byte. The host transport, the long pairing codes and the stored peer
// secret all read it here, so that each refuses a bad secret the same way.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "backup/format/secret_bytes.h"

namespace qm::shared_secret {

// A shared secret is never shorter than this; there is no upper bound.
inline constexpr std::size_t kMinBytes = 16;

// Trims Unicode white space at both ends, then reads hexadecimal digits of
// either case, two a byte, with no separators. Refusals, each a message:
//   "the shared secret is not valid hex: Invalid character 'x' at position N"
//     (the first character that is not a digit, N counted in bytes from 0 in
//     the trimmed text, which up to there holds only one-byte digits);
//   "the shared secret is not valid hex: Odd number of digits";
//   "a shared secret must be at least 16 bytes; this one is N".
// The bytes are decoded straight into secure memory.
std::expected<SecretBytes, std::string> parse_hex(std::string_view text);

}  // namespace qm::shared_secret
