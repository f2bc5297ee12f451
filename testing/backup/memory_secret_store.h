// An in-memory credential store for the tests of the two credential-store
// adapters: entries by service and user name, a count of each operation
// asked of it, and a switch that makes every operation fail with a kind.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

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
};

}  // namespace qm::testing
