// HMAC-SHA256 (RFC 2104 over SHA-256) through libsodium, with a key of any
// length. The program's one keyed hash: object names, request signing and
// derived keys all go through it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/sha256.h"

namespace qm {

// The tag of `message` under `key`, written into `out`. The hash state,
// which holds the key's pads, is wiped before returning; a caller holding a
// secret result passes a buffer of secure memory.
void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                 std::span<std::uint8_t, 32> out);

// The same, answered as a value (for tags that are no secret).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

}  // namespace qm
