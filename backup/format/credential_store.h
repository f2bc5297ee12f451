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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/format/object_store_credential.h"
#include "backup/format/secret_bytes.h"
#include "backup/format/secret_store.h"

namespace qm {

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

// DestinationCredentialStore over a credential store (the desktop's Secret
// Service, secret_service_store.h, in the program; by default the
// unavailable store, under which every operation answers `NoBackend` and
// nothing is written anywhere).
//
// Each entry holds the credential's stored blob (credential_blob.h), and
// `SecretCache` keeps the blobs read or written, as stored, by user name:
//   reading   a cached blob that decodes answers without the store; one that
//             no longer decodes is dropped and the store read. A stored blob
//             that decodes is cached; one that does not answers
//             `BackendError`, stays in the store and is not cached.
//   writing   the blob is encoded (a failure answers `BackendError`) and
//             written; only a write that succeeded is cached.
//   deleting  the cached blob is dropped first, whatever the store answers;
//             deleting what was never stored succeeds.
// The cache's mutex is held for one map operation, never across a store call.
class NativeCredentialStore final : public DestinationCredentialStore {
 public:
  explicit NativeCredentialStore(
      std::string service, std::shared_ptr<SecretStoreBackend> store = unavailable_secret_store());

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
  // Reads the entry of `user` as above, decoding with `decode`.
  template <class Value>
  std::expected<std::optional<Value>, KeyStoreFailure> read_entry(
      const std::string& user, SvcResult<Value> (*decode)(std::span<const std::uint8_t>));
  KeyStoreResult<void> write_entry(const std::string& user, SvcResult<SecretBytes> blob);
  KeyStoreResult<void> delete_entry(const std::string& user);

  std::string service_;
  std::shared_ptr<SecretStoreBackend> store_;
  SecretCache cache_;  // stored blob bytes by user name
};

}  // namespace qm
