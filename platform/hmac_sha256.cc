#include "platform/hmac_sha256.h"

#include <sodium.h>

namespace qm {

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                 std::span<std::uint8_t, 32> out) {
  // The multi-part form takes a key of any length (a long key is hashed
  // first, as RFC 2104 says); the one-shot form would insist on 32 bytes.
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  Sha256Digest out{};
  hmac_sha256(key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
              out);
  return out;
}

}  // namespace qm
