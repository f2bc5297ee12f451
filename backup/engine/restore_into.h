// Steps 5 to 10 of a restore (restore_steps.h): a generation fetched into a
// private staging folder beside the target (restore_staging.h), every file
// checked against its recorded size and checksum (restore.h), the database
// checked as a replica, and only then the staging folder renamed to the
// target in one step. The target is then complete or untouched: a failure
// at any step, or a kill, leaves only a staging folder that the next
// restore into the same folder, or the program's start-up sweep, removes.
//
// The restore command runs it under the destination's lease
// (restore_run.h); the engine driver runs it alone for the kill tests and
// the backup benchmark. Choosing the generation and reading its manifest
// are the caller's.
#pragma once

#include <filesystem>
#include <functional>
#include <utility>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/restore.h"
#include "backup/engine/restore_staging.h"
#include "backup/engine/restore_steps.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"

namespace qm::restore {

namespace restore_into_detail {

// RestoreTargetNotEmpty for a target that exists and is not an empty folder.
SvcResult<void> check_target_empty(const std::filesystem::path& target);

// The staging folder given the usual modes and renamed to `target`, then the
// target's folder flushed.
SvcResult<void> publish(Staging staging, const std::filesystem::path& target);

// BackupIo {"restore", <the staging folder's error>}.
SvcFileError staging_failed(const IoError& error);

template <BackupTransport T>
SvcResult<void> fetch_checked(T& destination, const SvcResult<ObjectKey>& key,
                              const std::filesystem::path& staged, const RecordedFile& file) {
  if (!key) return std::unexpected(key.error());
  return fetch_to_spool(destination, *key, staged, file);
}

// Every entry of `manifest` in its order, then its snapshot, into `staged`
// under the destination's naming.
template <BackupTransport T>
SvcResult<void> fetch_all(T& destination, const destination::GenerationId& generation,
                          const destination::BackupManifest& manifest, const ObjectNaming& naming,
                          const std::filesystem::path& staged) {
  for (const auto& entry : manifest.entries) {
    auto fetched =
        fetch_checked(destination, destination::entry_object_key(generation, entry.path, naming),
                      staged, {entry.path, entry.size, entry.sha256});
    if (!fetched) return fetched;
  }
  const auto& snapshot = manifest.snapshot;
  return fetch_checked(
      destination, destination::snapshot_object_key(generation, snapshot.sha256, naming), staged,
      {snapshot.path, snapshot.size, snapshot.sha256, RestoredKind::Snapshot});
}

}  // namespace restore_into_detail

// Restores `generation` of `destination` (an opened destination of any kind)
// as the new folder `target`, which must be absent or an empty folder; its
// parent holds the staging folder. `manifest` is the generation's, its paths
// already checked (check_restorable). Failures, in order of the steps:
//   RestoreTargetNotEmpty for a target that holds anything, also when one
//     appeared by the time of the rename (what is there stays untouched);
//   BackupIo {"restore", …} when the staging folder cannot be made;
//   fetch_to_spool's errors, of the first file that fails;
//   verify_replica's BackupGateFailed {"snapshot", …};
//   BackupIo {"restore", "the restored notebook could not be placed: …"}.
// On failure the staging folder is removed with everything in it.
// Under a restore's lease, `destination` is the store that keeps it
// (LeaseKeptStore) before each object is fetched and while it is.
template <BackupTransport T>
SvcResult<void> restore_into(T& destination, const destination::GenerationId& generation,
                             const destination::BackupManifest& manifest,
                             const std::filesystem::path& target,
                             const RestoreObserver& observer = {}) {
  using namespace restore_into_detail;
  const auto enter = [&observer](RestoreStep step) {
    if (observer) observer(step);
  };
  enter(RestoreStep::name_key);
  // Wiped when it goes, at the return.
  const ObjectNaming naming = destination_kind::naming_of(destination);
  enter(RestoreStep::target);
  if (auto empty = check_target_empty(target); !empty) return empty;
  enter(RestoreStep::staging);
  auto staging = create_staging(target.parent_path());
  if (!staging) return std::unexpected(staging_failed(staging.error()));
  const std::filesystem::path& staged = staging->folder.path();
  enter(RestoreStep::fetch);
  if (auto fetched = fetch_all(destination, generation, manifest, naming, staged); !fetched) {
    return fetched;
  }
  enter(RestoreStep::replica_check);
  auto replica =
      snapshot::verify_replica(staged / manifest.snapshot.path, manifest.source.schema_version);
  if (!replica) return std::unexpected(std::move(replica.error()));
  enter(RestoreStep::publish);
  return publish(std::move(*staging), target);
}

}  // namespace qm::restore
