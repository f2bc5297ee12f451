/*
 * Validates an object-store key pair, builds the user names that credential entries go by, and
 * implements the credential store adapter so that reads, writes and deletes answer `NoBackend`.
 * The two reads wrap that kind in a `KeyStoreFailure` together with the backend id, while writes
 * and deletes return the bare kind. Deletes also drop the cached blob before answering, under the
 * same user names.
 */
#include "backup/format/credential_store.h"

#include "platform/text.h"
#include "backup/format/key_store.h"
#include "svc-file/errors/encryption.h"

namespace qm {

// The ID is trimmed before the emptiness test, so " AKID " is kept as "AKID" and a blank one is
// refused. The secret is tested for emptiness but not trimmed.
SvcResult<ObjectStoreCredential> ObjectStoreCredential::create(std::string_view access_key_id,
                                                               SecretBytes secret_access_key) {
  const std::string_view id = trim_unicode_white_space(access_key_id);
  if (id.empty()) {
    return std::unexpected(svc_error::BackupCredentialInvalid{"the access key ID is empty"});
  }
  if (secret_access_key.empty()) {
    return std::unexpected(svc_error::BackupCredentialInvalid{"the secret access key is empty"});
  }
  return ObjectStoreCredential{std::string(id), std::move(secret_access_key)};
}

namespace credential_user {

// The prefix keeps the two kinds apart: destination "d1" gives "objectstore-credential:d1" here
// and "hostpeer-credential:d1" below, so one destination can have both.
std::string object_store(std::string_view destination_id) {
  return "objectstore-credential:" + std::string(destination_id);
}

std::string host_peer(std::string_view destination_id) {
  return "hostpeer-credential:" + std::string(destination_id);
}

}  // namespace credential_user

std::string_view NativeCredentialStore::backend_id() const { return kNativeCredentialBackendId; }

KeyStoreFailure NativeCredentialStore::unavailable() const {
  return KeyStoreFailure{std::string(backend_id()), KeyStoreFailureKind::NoBackend};
}

std::expected<std::optional<ObjectStoreCredential>, KeyStoreFailure>
NativeCredentialStore::get_object_store_credential(std::string_view) {
  return std::unexpected(unavailable());
}

KeyStoreResult<void> NativeCredentialStore::set_object_store_credential(
    std::string_view, const ObjectStoreCredential&) {
  return std::unexpected(KeyStoreFailureKind::NoBackend);
}

KeyStoreResult<void> NativeCredentialStore::delete_object_store_credential(
    std::string_view destination_id) {
  // Erased before the failure is returned, so no cached copy outlives a delete that answers an
  // error.
  cache_.erase(credential_user::object_store(destination_id));
  return std::unexpected(KeyStoreFailureKind::NoBackend);
}

std::expected<std::optional<SecretBytes>, KeyStoreFailure> NativeCredentialStore::get_host_secret(
    std::string_view) {
  return std::unexpected(unavailable());
}

KeyStoreResult<void> NativeCredentialStore::set_host_secret(std::string_view,
                                                            std::span<const std::uint8_t>) {
  return std::unexpected(KeyStoreFailureKind::NoBackend);
}

KeyStoreResult<void> NativeCredentialStore::delete_host_secret(std::string_view destination_id) {
  cache_.erase(credential_user::host_peer(destination_id));
  return std::unexpected(KeyStoreFailureKind::NoBackend);
}

}  // namespace qm
