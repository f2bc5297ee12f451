// Destination credentials: the access key pair of an object-store
// destination and the shared secret of a paired host, kept in the credential
// store under the backup service name, one entry per destination, through
// the `DestinationCredentialStore` adapter with a process-local cache of the
// stored blobs in front of it.
//
// Entry user names: "objectstore-credential:" or "hostpeer-credential:"
// followed by the destination id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/format/secret_bytes.h"
#include "backup/format/secret_store.h"
#include "svc-file/error.h"

namespace qm {

// An object-store access key pair as the destination commands hold it.
struct ObjectStoreCredential {
  // Trims the id of white space at both ends; fails with
  // BackupCredentialInvalid "the access key ID is empty" when nothing is
  // left, then "the secret access key is empty" for an empty secret. The
  // secret is kept exactly as given.
  static SvcResult<ObjectStoreCredential> create(std::string_view access_key_id,
                                                 SecretBytes secret_access_key);

  std::string access_key_id;
  SecretBytes secret_access_key;
};

namespace credential_user {
std::string object_store(std::string_view destination_id);
std::string host_peer(std::string_view destination_id);
}  // namespace credential_user

// The adapter for destination credentials.
class DestinationCredentialStore {
 public:
  virtual ~DestinationCredentialStore() = default;
  // The answering store's id.
  virtual std::string_view backend_id() const = 0;
  // Each read answers none when there is no entry; deleting what is not
  // there is success.
  virtual std::expected<std::optional<ObjectStoreCredential>, KeyStoreFailure>
  get_object_store_credential(std::string_view destination_id) = 0;
  virtual KeyStoreResult<void> set_object_store_credential(
      std::string_view destination_id, const ObjectStoreCredential& credential) = 0;
  virtual KeyStoreResult<void> delete_object_store_credential(std::string_view destination_id) = 0;
  virtual std::expected<std::optional<SecretBytes>, KeyStoreFailure> get_host_secret(
      std::string_view destination_id) = 0;
  virtual KeyStoreResult<void> set_host_secret(std::string_view destination_id,
                                               std::span<const std::uint8_t> secret) = 0;
  virtual KeyStoreResult<void> delete_host_secret(std::string_view destination_id) = 0;
};

// DestinationCredentialStore over the desktop's credential store. The stored
// blob formats and the Secret Service backend are not wired yet, so the
// store counts as not set up: every operation answers `NoBackend` without
// touching anything, and nothing is ever written to a plain file. Deleting
// still drops a cached blob first.
class NativeCredentialStore final : public DestinationCredentialStore {
 public:
  explicit NativeCredentialStore(std::string service) : service_(std::move(service)) {}

  std::string_view backend_id() const override;
  std::expected<std::optional<ObjectStoreCredential>, KeyStoreFailure> get_object_store_credential(
      std::string_view destination_id) override;
  KeyStoreResult<void> set_object_store_credential(
      std::string_view destination_id, const ObjectStoreCredential& credential) override;
  KeyStoreResult<void> delete_object_store_credential(std::string_view destination_id) override;
  std::expected<std::optional<SecretBytes>, KeyStoreFailure> get_host_secret(
      std::string_view destination_id) override;
  KeyStoreResult<void> set_host_secret(std::string_view destination_id,
                                       std::span<const std::uint8_t> secret) override;
  KeyStoreResult<void> delete_host_secret(std::string_view destination_id) override;

  const std::string& service() const { return service_; }
  bool cache_empty() const { return cache_.empty(); }

 private:
  KeyStoreFailure unavailable() const;

  std::string service_;
  SecretCache cache_;  // stored blob bytes by user name
};

}  // namespace qm
