#include "backup/format/credential_store.h"

#include <utility>

#include "backup/format/credential_blob.h"
#include "backup/format/key_store.h"

namespace qm {

namespace credential_user {

std::string object_store(std::string_view destination_id) {
  return "objectstore-credential:" + std::string(destination_id);
}

std::string host_peer(std::string_view destination_id) {
  return "hostpeer-credential:" + std::string(destination_id);
}

}  // namespace credential_user

NativeCredentialStore::NativeCredentialStore(std::string service,
                                             std::shared_ptr<SecretStoreBackend> store)
    : service_(std::move(service)), store_(std::move(store)) {}

std::string_view NativeCredentialStore::backend_id() const { return kNativeCredentialBackendId; }

template <class Value>
std::expected<std::optional<Value>, KeyStoreFailure> NativeCredentialStore::read_entry(
    const std::string& user, SvcResult<Value> (*decode)(std::span<const std::uint8_t>)) {
  if (const auto cached = cache_.get(user)) {
    if (auto value = decode(cached->bytes())) return std::move(*value);
    cache_.erase(user);  // no longer decodes: read the store again
  }
  auto stored = store_->read(service_, user);
  if (!stored) return std::unexpected(KeyStoreFailure{std::string(backend_id()), stored.error()});
  if (!*stored) return std::nullopt;
  auto value = decode((*stored)->bytes());
  if (!value) {
    // The blob's own refusal is not passed on; the entry is left as it is.
    return std::unexpected(
        KeyStoreFailure{std::string(backend_id()), KeyStoreFailureKind::BackendError});
  }
  cache_.put(user, std::move(**stored));
  return std::move(*value);
}

KeyStoreResult<void> NativeCredentialStore::write_entry(const std::string& user,
                                                        SvcResult<SecretBytes> blob) {
  if (!blob) return std::unexpected(KeyStoreFailureKind::BackendError);
  if (auto written = store_->write(service_, user, blob->bytes()); !written) return written;
  cache_.put(user, std::move(*blob));
  return {};
}

KeyStoreResult<void> NativeCredentialStore::delete_entry(const std::string& user) {
  cache_.erase(user);
  return store_->remove(service_, user);
}

std::expected<std::optional<ObjectStoreCredential>, KeyStoreFailure>
NativeCredentialStore::get_object_store_credential(std::string_view destination_id) {
  return read_entry(credential_user::object_store(destination_id), CredentialBlob::decode);
}

KeyStoreResult<void> NativeCredentialStore::set_object_store_credential(
    std::string_view destination_id, const ObjectStoreCredential& credential) {
  return write_entry(credential_user::object_store(destination_id),
                     CredentialBlob::encode(credential));
}

KeyStoreResult<void> NativeCredentialStore::delete_object_store_credential(
    std::string_view destination_id) {
  return delete_entry(credential_user::object_store(destination_id));
}

std::expected<std::optional<SecretBytes>, KeyStoreFailure> NativeCredentialStore::get_host_secret(
    std::string_view destination_id) {
  return read_entry(credential_user::host_peer(destination_id), HostCredentialBlob::decode);
}

KeyStoreResult<void> NativeCredentialStore::set_host_secret(std::string_view destination_id,
                                                            std::span<const std::uint8_t> secret) {
  return write_entry(credential_user::host_peer(destination_id),
                     HostCredentialBlob::encode(secret));
}

KeyStoreResult<void> NativeCredentialStore::delete_host_secret(std::string_view destination_id) {
  return delete_entry(credential_user::host_peer(destination_id));
}

}  // namespace qm
