/*
 * Runs one generation delete on a plain folder and turns its two-level result, the delete and the
 * reclaim inside it, into an exit status.
 */
#include <iostream>

#include "backup/engine/delete_records.h"
#include "backup/engine/reclaim.h"
#include "backup/objects/errors/backup.h"
#include "backup/transport/folder_transport.h"
#include "testing/backup/engine_driver/operation.h"

namespace qm::testing::engine_driver {

int delete_generation(Words words) {
  if (words.size() != 2) return kUsage;
  auto generation = destination::parse_generation_id(words[1]);
  if (!generation) return failed(generation.error());
  FolderTransport folder(words[0], "destination-id");
  // Comes before the new delete, which records itself too, so older records are dealt with first.
  delete_records::finish_interrupted(folder);
  auto deleted = reclaim::delete_generation(folder, *generation);
  if (!deleted) return failed(deleted.error());
  auto& tally = deleted->reclaim;
  if (!tally) {
    // Only an incomplete listing counts as a refusal and exits 0; another reclaim error exits 1.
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
