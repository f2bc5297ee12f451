// A destination credential store over another that counts the reads of
// stored credentials, for the tests that tell how often a destination was
// connected. Header only.
#pragma once

#include <memory>
#include <utility>

#include "backup/format/credential_store.h"

namespace qm::testing {

class CountingCredentialStore final : public DestinationCredentialStore {
 public:
  explicit CountingCredentialStore(std::unique_ptr<DestinationCredentialStore> inner)
      : inner_(std::move(inner)) {}

  std::string_view backend_id() const override { return inner_->backend_id(); }
  std::expected<std::optional<ObjectStoreCredential>, KeyStoreFailure> get_object_store_credential(
      std::string_view id) override {
    ++reads;
    return inner_->get_object_store_credential(id);
  }
  KeyStoreResult<void> set_object_store_credential(
      std::string_view id, const ObjectStoreCredential& credential) override {
    return inner_->set_object_store_credential(id, credential);
  }
  KeyStoreResult<void> delete_object_store_credential(std::string_view id) override {
    return inner_->delete_object_store_credential(id);
  }
  std::expected<std::optional<SecretBytes>, KeyStoreFailure> get_host_secret(
      std::string_view id) override {
    ++reads;
    return inner_->get_host_secret(id);
  }
  KeyStoreResult<void> set_host_secret(std::string_view id,
                                       std::span<const std::uint8_t> secret) override {
    return inner_->set_host_secret(id, secret);
  }
  KeyStoreResult<void> delete_host_secret(std::string_view id) override {
    return inner_->delete_host_secret(id);
  }

  int reads = 0;  // of either kind of credential

 private:
  std::unique_ptr<DestinationCredentialStore> inner_;
};

}  // namespace qm::testing
