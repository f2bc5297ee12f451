#include <iostream>

#include "backup/engine/generations.h"
#include "backup/engine/restore.h"
#include "backup/transport/folder_transport.h"
#include "testing/backup/engine_driver/operation.h"

namespace qm::testing::engine_driver {

int restore_generation(Words words) {
  if (words.size() != 3) return kUsage;
  const std::filesystem::path root = words[2];
  auto generation = destination::parse_generation_id(words[1]);
  if (!generation) return failed(generation.error());
  FolderTransport folder(words[0], "destination-id");
  auto manifest = generations::read_manifest(folder, *generation);
  if (!manifest) return failed(manifest.error());
  if (auto restorable = restore::check_restorable(*manifest); !restorable) {
    return failed(restorable.error());
  }
  for (const auto& entry : manifest->entries) {
    auto key = destination::entry_object_key(*generation, entry.path);
    if (!key) return failed(key.error());
    if (auto placed =
            restore::fetch_to_spool(folder, *key, root, {entry.path, entry.size, entry.sha256});
        !placed) {
      return failed(placed.error());
    }
  }
  const auto& snapshot = manifest->snapshot;
  auto key = destination::snapshot_object_key(*generation, snapshot.sha256);
  if (!key) return failed(key.error());
  if (auto placed = restore::fetch_to_spool(
          folder, *key, root,
          {snapshot.path, snapshot.size, snapshot.sha256, restore::RestoredKind::Snapshot});
      !placed) {
    return failed(placed.error());
  }
  std::cout << "restored " << manifest->entries.size() + 1 << " files\n";
  return kDone;
}

}  // namespace qm::testing::engine_driver
