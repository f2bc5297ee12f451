// Saved destinations for the tests of connecting them: an application data
// folder with its registry, a backup session over a credential store of the
// test's choosing (in memory by default), and the destination events read
// back from the captured audit lines.
//
// Header only; the including program links qm_backup_destination.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/destination/destination_registry.h"
#include "backup/format/backup_session.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/test_support.h"

namespace qm::testing {

class RegisteredDestinations {
 public:
  explicit RegisteredDestinations(
      std::shared_ptr<SecretStoreBackend> store = std::make_shared<MemorySecretStore>())
      : session_(dir_.path(), PassphraseStorePolicy::automatic(), std::move(store)) {}

  BackupSession& session() { return session_; }
  const std::filesystem::path& app() const { return dir_.path(); }
  std::filesystem::path registry_file() const {
    return *destination::DestinationRegistry::file_path(app());
  }

  // Saves a destination through the registry's own edit; answers its id.
  std::string add(destination::StoredAddress location, std::string_view nickname = "saved") {
    std::string id;
    auto saved = destination::DestinationRegistry::edit_file(
        app(), [&](destination::DestinationRegistry& registry) {
          auto added = registry.add(nickname, std::move(location));
          if (!added) throw std::runtime_error(added.error().debug());
          id = std::move(*added);
          return true;
        });
    if (!saved) throw std::runtime_error(saved.error().debug());
    return id;
  }
  void set_cached_id(std::string_view entry_id, std::string_view destination_id) {
    auto saved = destination::DestinationRegistry::edit_file(
        app(), [&](destination::DestinationRegistry& registry) {
          registry.set_cached_destination_id(entry_id, destination_id);
          return true;
        });
    if (!saved) throw std::runtime_error(saved.error().debug());
  }
  // The entry as the file holds it now; none when it is not there.
  std::optional<destination::StoredEntry> entry(std::string_view entry_id) const {
    auto registry = destination::DestinationRegistry::load(app());
    if (!registry) throw std::runtime_error(registry.error().debug());
    const auto* found = registry->find(entry_id);
    return found ? std::optional(*found) : std::nullopt;
  }
  std::optional<std::string> cached_id(std::string_view entry_id) const {
    const auto found = entry(entry_id);
    return found ? found->cached_destination_id : std::nullopt;
  }
  // Which file the registry's path names, and its text: a save replaces the
  // file, so another inode means it was written.
  std::pair<ino_t, std::string> registry_state() const {
    struct stat st{};
    if (::stat(registry_file().c_str(), &st) != 0) return {0, ""};
    return {st.st_ino, read_text(registry_file())};
  }

 private:
  TempDir dir_;
  BackupSession session_;
};

// The marker a paired host keeps somewhere below its storage folder (in the
// pairing's own folder), as stored; "" when there is none.
inline std::string stored_marker(const std::filesystem::path& storage) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(storage)) {
    if (entry.path().filename() == ".quillmark-backup-destination.json") {
      return read_text(entry.path());
    }
  }
  return "";
}

// The destination events of the captured lines, "LEVEL op fields" (INFO
// before WARN), without the transports' request events.
inline std::vector<std::string> destination_events(const LogCapture& log) {
  std::vector<std::string> events;
  for (auto& event : leveled_events(log, "quillmark.bundle_lifecycle")) {
    if (event.find(" backup_transport_") == std::string::npos) events.push_back(std::move(event));
  }
  return events;
}

}  // namespace qm::testing
