// An object-store destination's access key pair: `ObjectStoreCredential` as
// the destination commands hold it, and `SecretAccessKey`, the form the
// request signer takes. Both keep the secret access key in secure memory,
// zeroed when it is released. Every refusal is BackupCredentialInvalid with
// a fixed reason that never quotes the secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "backup/format/secret_bytes.h"
#include "errors/error.h"

namespace qm {

struct ObjectStoreCredential {
  // Trims the id of Unicode white space at both ends; fails with "the access
  // key ID is empty" when nothing is left, then with "the secret access key
  // is empty" for an empty secret. The secret is kept exactly as given.
  static SvcResult<ObjectStoreCredential> create(std::string_view access_key_id,
                                                 SecretBytes secret_access_key);

  std::string access_key_id;
  SecretBytes secret_access_key;
};

// The signing form: the id and the secret in a fixed 128-byte buffer, the
// rest of it zero, with the secret's length (1 to 128).
class SecretAccessKey {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Takes the credential over. Refuses, in this order, a secret that is not
  // valid UTF-8 ("the stored secret access key is not valid UTF-8"), an empty
  // one ("... is empty") and one longer than 128 bytes ("... is not a usable
  // length"). The credential's own secret is zeroed either way.
  static SvcResult<SecretAccessKey> from_stored(ObjectStoreCredential credential);

  const std::string& access_key_id() const { return access_key_id_; }
  // The meaningful bytes of the buffer.
  std::span<const std::uint8_t> secret() const { return buffer_.bytes().first(length_); }
  std::size_t length() const { return length_; }
  // All 128 bytes, the unused tail zero.
  std::span<const std::uint8_t> buffer() const { return buffer_.bytes(); }

 private:
  SecretAccessKey(std::string access_key_id, SecretBytes buffer, std::size_t length)
      : access_key_id_(std::move(access_key_id)), buffer_(std::move(buffer)), length_(length) {}

  std::string access_key_id_;
  SecretBytes buffer_;
  std::size_t length_;
};

}  // namespace qm
