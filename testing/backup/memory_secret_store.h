// An in-memory credential store for the tests of the two credential-store
// adapters and of their users: entries by service and user name, a count of
// each operation asked of it and the log of the calls, a switch that makes
// every operation fail with a kind, and one that makes the operations on
// one user name fail. Safe to call from several threads at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format/secret_store.h"

namespace qm::testing {

class MemorySecretStore final : public SecretStoreBackend {
 public:
  KeyStoreResult<std::optional<SecretBytes>> read(std::string_view service,
                                                  std::string_view user) override;
  KeyStoreResult<void> write(std::string_view service, std::string_view user,
                             std::span<const std::uint8_t> secret) override;
  KeyStoreResult<void> remove(std::string_view service, std::string_view user) override;

  // The key of `entries` for an entry.
  static std::string key(std::string_view service, std::string_view user);

  std::map<std::string, std::string> entries;
  std::optional<KeyStoreFailureKind> failure;  // every operation fails with it while set
  int reads = 0;
  int writes = 0;
  int removes = 0;
  // Every call in order, as "read <user>", "write <user>" or "remove <user>".
  std::vector<std::string> calls;
  // The user names whose operations fail, with the kind.
  std::map<std::string, KeyStoreFailureKind, std::less<>> failing_users;

 private:
  // Counts and logs a call; its failure, if one is set for it.
  std::optional<KeyStoreFailureKind> begin(std::string_view op, std::string_view user);

  std::mutex mu_;
};

}  // namespace qm::testing
