#include <iostream>

#include "backup/engine/reclaim.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/transport/folder_transport.h"
#include "svc-file/errors/backup.h"
#include "testing/backup/engine_driver/operation.h"

namespace qm::testing::engine_driver {

int delete_generation(Words words) {
  if (words.size() != 2) return kUsage;
  auto generation = destination::parse_generation_id(words[1]);
  if (!generation) return failed(generation.error());
  auto manifest_key = destination::manifest_object_key(*generation);
  if (!manifest_key) return failed(manifest_key.error());
  FolderTransport folder(words[0], "destination-id");
  if (auto deleted = folder.delete_object(*manifest_key); !deleted) return failed(deleted.error());
  auto summaries = generations::summarise(folder);
  if (!summaries) return failed(summaries.error());
  auto seen = reclaim_mark::observe_generations(folder, *summaries);
  if (!seen) return failed(seen.error());
  if (auto lowered = reclaim_mark::lower_after_delete(folder, *seen); !lowered) {
    return failed(lowered.error());
  }
  auto live = reclaim::collect_live_keys(folder, std::nullopt, ObjectNaming::plain());
  if (!live) return failed(live.error());
  auto tally = reclaim::delete_orphans(folder, *live);
  if (!tally) {
    if (!tally.error().is<svc_error::BackupReclaimListingIncomplete>()) {
      return failed(tally.error());
    }
    std::cout << "reclaim refused: " << tally.error().display() << '\n';
    return kDone;
  }
  std::cout << "removed " << tally->objects_removed << " objects\n";
  return kDone;
}

}  // namespace qm::testing::engine_driver
