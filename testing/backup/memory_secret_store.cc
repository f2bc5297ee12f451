/*
 * Keeps secrets in a map and answers each operation the same way: take the lock, raise that
 * operation's counter, let begin log the call and pick a failure, and touch the map only if none
 * was picked. Failed calls are therefore counted and logged too, and leave the entries as they
 * were.
 */
#include "testing/backup/memory_secret_store.h"

namespace qm::testing {

KeyStoreResult<std::optional<SecretBytes>> MemorySecretStore::read(std::string_view service,
                                                                   std::string_view user) {
  const std::lock_guard held(mu_);
  ++reads;
  if (auto failed = begin("read", user)) return std::unexpected(*failed);
  const auto it = entries.find(key(service, user));
  // An absent entry is a successful read of an empty optional, not an error.
  if (it == entries.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(SecretBytes::from_text(it->second));
}

KeyStoreResult<void> MemorySecretStore::write(std::string_view service, std::string_view user,
                                              std::span<const std::uint8_t> secret) {
  const std::lock_guard held(mu_);
  ++writes;
  if (auto failed = begin("write", user)) return std::unexpected(*failed);
  entries[key(service, user)] = std::string(secret.begin(), secret.end());
  return {};
}

KeyStoreResult<void> MemorySecretStore::remove(std::string_view service, std::string_view user) {
  const std::lock_guard held(mu_);
  ++removes;
  if (auto failed = begin("remove", user)) return std::unexpected(*failed);
  // Erasing an absent key does nothing, so removing twice succeeds.
  entries.erase(key(service, user));
  return {};
}

// Runs with mu_ already held by the caller; locking it again here would deadlock. A failure set
// for the whole store wins over one set for the user.
std::optional<KeyStoreFailureKind> MemorySecretStore::begin(std::string_view op,
                                                            std::string_view user) {
  calls.push_back(std::string(op) + " " + std::string(user));
  if (failure) return failure;
  if (const auto it = failing_users.find(user); it != failing_users.end()) return it->second;
  return std::nullopt;
}

std::string MemorySecretStore::key(std::string_view service, std::string_view user) {
  return std::string(service) + "|" + std::string(user);
}

}  // namespace qm::testing
