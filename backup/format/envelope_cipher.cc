/*
 * Seals and opens one message inside its own buffer through libsodium's detached
 * XChaCha20-Poly1305 calls, passing the same pointer as input and output so that no second buffer
 * is filled.
 */
#include "backup/format/envelope_cipher.h"

#include <sodium.h>

#include <cstdlib>

namespace qm {

void envelope::seal_in_place(std::span<std::uint8_t> message, std::span<std::uint8_t, kTagLen> tag,
                             const Nonce& nonce, std::span<const std::uint8_t, kKeyLen> key,
                             std::span<const std::uint8_t> associated) {
  // Encryption with libsodium's own primitives cannot fail for any length
  // this program seals (a chunk is at most 16 MiB).
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
          message.data(), tag.data(), nullptr, message.data(), message.size(), associated.data(),
          associated.size(), nullptr, nonce.data(), key.data()) != 0) {
    // Going on after a failure could pass plaintext off as sealed bytes, so the process ends here.
    std::abort();
  }
}

bool envelope::open_in_place(std::span<std::uint8_t> message,
                             std::span<const std::uint8_t, kTagLen> tag, const Nonce& nonce,
                             std::span<const std::uint8_t, kKeyLen> key,
                             std::span<const std::uint8_t> associated) {
  // libsodium returns 0 when the tag matches and -1 otherwise, which becomes false.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             message.data(), nullptr, message.data(), message.size(), tag.data(), associated.data(),
             associated.size(), nonce.data(), key.data()) == 0;
}

}  // namespace qm
