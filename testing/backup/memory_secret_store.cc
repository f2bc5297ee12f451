#include "testing/backup/memory_secret_store.h"

namespace qm::testing {

KeyStoreResult<std::optional<SecretBytes>> MemorySecretStore::read(std::string_view service,
                                                                   std::string_view user) {
  ++reads;
  if (failure) return std::unexpected(*failure);
  const auto it = entries.find(key(service, user));
  if (it == entries.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(SecretBytes::from_text(it->second));
}

KeyStoreResult<void> MemorySecretStore::write(std::string_view service, std::string_view user,
                                              std::span<const std::uint8_t> secret) {
  ++writes;
  if (failure) return std::unexpected(*failure);
  entries[key(service, user)] = std::string(secret.begin(), secret.end());
  return {};
}

KeyStoreResult<void> MemorySecretStore::remove(std::string_view service, std::string_view user) {
  ++removes;
  if (failure) return std::unexpected(*failure);
  entries.erase(key(service, user));
  return {};
}

std::string MemorySecretStore::key(std::string_view service, std::string_view user) {
  return std::string(service) + "|" + std::string(user);
}

}  // namespace qm::testing
