/*
 * Wraps and opens a backup key in one fixed layout: nonce in bytes 0 to 23, sealed key in 24 to
 * 55, tag in 56 to 71. The cipher works in place, so both directions first copy the key bytes into
 * a buffer it may overwrite.
 */
#include "backup/format/key_wrap.h"

#include <algorithm>

#include "backup/format/secret_bytes.h"
#include "platform/random.h"

namespace qm {

std::vector<std::uint8_t> envelope::wrap_key(std::span<const std::uint8_t, kKeyLen> kek,
                                             const BackupKey& key) {
  std::vector<std::uint8_t> wrapped(kWrappedKeyLen);
  const auto out = std::span(wrapped);
  random_bytes(out.first<kNonceLen>());
  Nonce nonce;
  std::copy_n(wrapped.begin(), kNonceLen, nonce.begin());
  const auto sealed = out.subspan<kNonceLen, BackupKey::kSize>();
  // Must precede the sealing, which encrypts these bytes where they lie.
  std::ranges::copy(key.bytes(), sealed.begin());
  seal_in_place(sealed, out.last<kTagLen>(), nonce, kek);
  return wrapped;
}

std::expected<BackupKey, EnvelopeError> envelope::unwrap_key(
    std::span<const std::uint8_t, kKeyLen> kek, std::span<const std::uint8_t> wrapped) {
  // Any length but 72 holds no 32-byte key: refused before decrypting, so a
  // crafted declaration cannot have a large buffer of secure memory taken.
  if (wrapped.size() != kWrappedKeyLen) return std::unexpected(EnvelopeError::WrongKey);
  Nonce nonce;
  std::copy_n(wrapped.begin(), kNonceLen, nonce.begin());
  // The length check above makes these fixed-size views valid; the copy leaves the caller's bytes
  // unchanged.
  SecretBytes plain(wrapped.subspan<kNonceLen, BackupKey::kSize>());
  if (!open_in_place(plain.mutable_bytes(), wrapped.last<kTagLen>(), nonce, kek)) {
    return std::unexpected(EnvelopeError::WrongKey);
  }
  return BackupKey(plain.bytes().first<BackupKey::kSize>());
}

}  // namespace qm
