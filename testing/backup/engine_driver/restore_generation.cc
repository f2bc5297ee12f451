#include <filesystem>
#include <iostream>
#include <string_view>
#include <utility>

#include "backup/engine/generations.h"
#include "backup/engine/restore_into.h"
#include "backup/engine/restore_run.h"
#include "backup/format/envelope_transport.h"
#include "backup/transport/folder_transport.h"
#include "platform/enum_words.h"
#include "testing/backup/engine_driver/operation.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing::engine_driver {

namespace restore_generation_detail {

namespace fs = std::filesystem;
using destination::GenerationId;
using restore::RestoreStep;

// Each phase on its own line as it begins, as the backup operation
// announces its steps, so that a reader can time them; a restore's steps by
// their words (restore_steps.h).
void announce(std::string_view phase) { std::cout << "step " << phase << std::endl; }
void announce(RestoreStep step) { announce(word_of(step)); }

// The restore's phases written as they begin: "step fetch", then "restored
// N files" (the manifest's entries and its snapshot) and "step
// replica_check" once every file is in, then "checked the replica" as the
// folder is published.
restore::RestoreObserver announcer(const destination::BackupManifest& manifest) {
  const std::size_t files = manifest.entries.size() + 1;
  return [files](RestoreStep step) {
    if (step == RestoreStep::fetch) announce(step);
    if (step == RestoreStep::replica_check) {
      std::cout << "restored " << files << " files" << std::endl;
      announce(step);
    }
    if (step == RestoreStep::publish) std::cout << "checked the replica" << std::endl;
  };
}

// The newest generation listed, restored into `root` as the restore command
// does it once the generation is found: under the destination's lease, the
// manifest read again there.
template <BackupTransport T>
int restore_latest(T& destination, const fs::path& root) {
  announce("list");
  auto listed = generations::list_manifests(destination);
  if (!listed) return failed(listed.error());
  if (listed->empty()) {
    std::cerr << "the destination holds no generation\n";
    return kFailed;
  }
  const destination::ListedGeneration& latest = listed->back();
  auto restored =
      restore::run_restore(destination, latest.generation_id, root, announcer(latest.manifest));
  return restored ? kDone : failed(restored.error().error);
}

}  // namespace restore_generation_detail

int restore_generation(Words words) {
  using namespace restore_generation_detail;
  if (words.size() != 3) return kUsage;
  auto generation = destination::parse_generation_id(words[1]);
  if (!generation) return failed(generation.error());
  FolderTransport folder(words[0], "destination-id");
  auto manifest = generations::read_manifest(folder, *generation);
  if (!manifest) return failed(manifest.error());
  if (auto restorable = restore::check_restorable(*manifest); !restorable) {
    return failed(restorable.error());
  }
  auto restored =
      restore::restore_into(folder, *generation, *manifest, words[2], announcer(*manifest));
  return restored ? kDone : failed(restored.error());
}

int restore_latest(Words words) {
  if (words.size() != 3) return kUsage;
  const std::string& kind = words[0];
  FolderTransport folder(words[1], "destination-id");
  if (kind == "folder") return restore_generation_detail::restore_latest(folder, words[2]);
  if (kind == "sealed-folder") {
    EnvelopeTransport<FolderTransport&> sealed(folder, test_backup_key(), 65'536);
    return restore_generation_detail::restore_latest(sealed, words[2]);
  }
  return kUsage;
}

}  // namespace qm::testing::engine_driver
