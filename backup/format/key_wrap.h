// The backup key wrapped under the key-encryption key, as the declaration's
// `wrapped_dek` carries it: a fresh 24-byte nonce, the key sealed with
// XChaCha20-Poly1305 (empty associated data), its 16-byte tag; 72 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "backup/format/backup_key.h"
#include "backup/format/envelope_cipher.h"
#include "backup/format/envelope_error.h"

namespace qm::envelope {

inline constexpr std::size_t kWrappedKeyLen = kNonceLen + BackupKey::kSize + kTagLen;

// The 72 wrapped bytes, under a nonce from the system's generator: two
// wrappings of one key differ.
std::vector<std::uint8_t> wrap_key(std::span<const std::uint8_t, kKeyLen> kek,
                                   const BackupKey& key);

// The key, or `WrongKey` when the bytes are not an authentic wrapping of 32
// bytes under `kek`: another key-encryption key, a changed byte, fewer than
// 40 bytes, or any length but 72 (an authentic wrapping of 31 or 33 bytes
// included, refused before anything is decrypted).
std::expected<BackupKey, EnvelopeError> unwrap_key(std::span<const std::uint8_t, kKeyLen> kek,
                                                   std::span<const std::uint8_t> wrapped);

}  // namespace qm::envelope
