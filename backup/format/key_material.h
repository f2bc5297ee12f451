// Key material's plain helpers: random bytes, and the byte strings of the
// encryption declaration as text (standard base64, RFC 4648 section 4,
// padded).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace qm::key_material {

// `n` bytes from the system's cryptographic generator (libsodium over
// getrandom); without a generator the process stops, so nothing goes on
// without the bytes.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Four characters for every three bytes, the last group padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Lenient, as declarations written elsewhere may be: every "=" is dropped
// wherever it stands, bits left over at the end (fewer than 8) are dropped
// unchecked, so a dangling character is ignored. Any character outside the
// standard alphabet, white space included, is refused with
// `BackupEncryptionDeclarationInvalid` "declaration contains malformed
// base64".
SvcResult<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qm::key_material
