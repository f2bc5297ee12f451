// The restore the restore command runs: steps 1 to 4 and 11 of
// restore_steps.h around restore_into (5 to 10), under the destination's
// lease. The lease is taken under the restore's own run id,
// "restore-<process id>-<nanoseconds since 1970>", and released on every
// path once the outcome is told; the generation's manifest is read once,
// under the lease, and drives the rest.
//
// A restore only reads the destination, so one whose lease finds no room
// there (a full drive, with its reserve or without, a host out of space:
// is_destination_full) goes on without it, and says so; a folder's reserve
// never gives way for it, but stays for a delete (LeaseWork); a live lease of
// another run still refuses it, as that is found before the lease is
// written. Every object is checked as it is fetched, so one that a delete
// removed meanwhile ends the restore with its error and no folder.
//
// Events, on "quillmark.bundle_lifecycle" (failures on its "_failed"
// twin), none before the manifest is read under the lease but the first:
//   restore_without_lease  destination_id, generation_id, reason (the
//                      lease's error), on the "_failed" twin
//   restore_started    destination_id, generation_id ("legacy" for none)
//   restore_succeeded  destination_id, generation_id, notebook_id, entries,
//                      streamed
//   restore_failed     destination_id, generation_id, reason
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/destination_lease.h"
#include "backup/engine/generations.h"
#include "backup/engine/restore.h"
#include "backup/engine/restore_into.h"
#include "backup/engine/restore_steps.h"
#include "backup/engine/verify.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"

namespace qm::restore {

// Why a restore did not happen.
struct RestoreFailure {
  SvcFileError error;
  bool lease_refused = false;  // step 1 failed: nothing was read, written or told
};

namespace restore_run_detail {

// The run id the restore's lease names: this process and the moment.
std::string restore_run_id();

void emit_without_lease(std::string_view destination_id,
                        const destination::GenerationId& generation, const SvcFileError& refusal);
void emit_started(std::string_view destination_id, const destination::GenerationId& generation);
void emit_outcome(std::string_view destination_id, const destination::GenerationId& generation,
                  const SvcResult<destination::BackupManifest>& restored);

// Steps 2 and 3.
template <BackupTransport T>
SvcResult<destination::BackupManifest> read_checked_manifest(
    T& destination, const destination::GenerationId& generation, const RestoreObserver& enter) {
  enter(RestoreStep::declaration);
  if (auto state = verify::check_encryption_state(destination); !state) {
    return std::unexpected(std::move(state.error()));
  }
  enter(RestoreStep::manifest);
  auto manifest = generations::read_manifest(destination, generation);
  if (!manifest) return manifest;
  if (auto restorable = check_restorable(*manifest); !restorable) {
    return std::unexpected(std::move(restorable.error()));
  }
  return manifest;
}

// Steps 2 to 10 and step 11's event; a failure of steps 2 and 3 is told
// nothing.
template <BackupTransport T>
SvcResult<destination::BackupManifest> restore_leased(T& destination,
                                                      const destination::GenerationId& generation,
                                                      const std::filesystem::path& target,
                                                      const RestoreObserver& enter) {
  auto manifest = read_checked_manifest(destination, generation, enter);
  if (!manifest) return manifest;
  const std::string destination_id = destination_kind::destination_id_of(destination);
  enter(RestoreStep::started);
  emit_started(destination_id, generation);
  SvcResult<destination::BackupManifest> restored = std::move(manifest);
  if (auto placed = restore_into(destination, generation, *restored, target, enter); !placed) {
    restored = std::unexpected(std::move(placed.error()));
  }
  enter(RestoreStep::end);
  emit_outcome(destination_id, generation, restored);
  return restored;
}

}  // namespace restore_run_detail

// Restores `generation` of `destination` (an opened destination of any kind)
// as the new folder `target` (restore_into.h), under the destination's
// lease, or without it where it finds no room. Answers the manifest the
// restore followed. Failures, in order of the steps: take_lease's but a
// full destination's (lease_refused); check_encryption_state's;
// read_manifest's; check_restorable's BackupGateFailed; restore_into's.
// The lease is kept by `timing` (tests shorten it) before each object and
// while each is fetched.
template <BackupTransport T>
std::expected<destination::BackupManifest, RestoreFailure> run_restore(
    T& destination, const destination::GenerationId& generation,
    const std::filesystem::path& target, const RestoreObserver& observer = {},
    LeaseTiming timing = {}) {
  using namespace restore_run_detail;
  const RestoreObserver enter = [&observer](RestoreStep step) {
    if (observer) observer(step);
  };
  enter(RestoreStep::lease);
  auto lease = take_lease(destination, restore_run_id(), LeaseWork::reads_only, timing);
  if (!lease && !is_destination_full(lease.error())) {
    return std::unexpected(RestoreFailure{std::move(lease.error()), true});
  }
  if (!lease) {
    emit_without_lease(destination_kind::destination_id_of(destination), generation, lease.error());
  }
  // Every request kept under the lease, taken for work that only reads: a
  // lease it could not refresh costs it nothing (what it fetches is checked
  // against the manifest), so it goes on.
  LeaseKept<T> store(destination);
  if (lease) store.hold(std::move(*lease));
  SvcResult<destination::BackupManifest> restored =
      restore_leased(store, generation, target, enter);
  store.release();
  if (!restored) return std::unexpected(RestoreFailure{std::move(restored.error())});
  return std::move(*restored);
}

}  // namespace qm::restore
