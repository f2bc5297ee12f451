// One backup run: a new generation of the open notebook written to one
// opened destination (the bundle files, a snapshot of the database, and a
// manifest naming them, written last), committed, verified, and followed by
// the reclaim of objects no generation needs any more.
//
// The run holds the notebook's connection mutex from its first step to its
// return, transfers included, so the bundle files it uploads agree with the
// snapshot it takes: no command can remove a blob between the two. Runs
// against one destination keep apart through its lease, taken just before
// the snapshot and released at the end on every path; once it is taken,
// this computer's killed generation deletes there are finished
// (delete_records.h), so that the run's reclaim is not refused for a
// watermark they left above the listing.
//
// A run can outlast the lease's lifetime (a first backup over a slow line
// takes hours), so it keeps the lease (HeldLease::keep) at each step under
// it, and works through the store that keeps it (LeaseKeptStore) before
// and while each object moves, its check and reclaim included; it reads it
// once more, with a refresh, just before its manifest is written and again
// before the ordinal is committed. A run that finds its lease taken by another run,
// or gone, stops there with BackupIo {"lease", …} and writes nothing more;
// a manifest it had written is taken back, and only the manifest
// (reclaim::withdraw_uncommitted). So is the generation of a run whose
// check after writing finds the destination's bytes wrong
// (BackupGateFailed): a generation that cannot be restored is never left
// listed as a restore point (reclaim::withdraw_generation, which lowers the
// watermark only under the run's lease, refreshed first). A check this
// computer could not make (no room in its work folder for the snapshot's
// copy, the copy not made or written) says nothing of the generation,
// which stays listed and committed (BackupStoredUnchecked).
//
// Written once over the object interface and instantiated for every kind of
// opened destination, plain or sealed. Failures of the steps before the
// generation id is made return at once with no event and nothing written;
// later failures end in the run's last step (snapshot folder removed, name
// key wiped, lease released) and one failure event with the step word.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/destination_layout.h"
#include "backup/format/held_lease.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "svc-file/bundle_connection.h"

namespace qm {

// What a successful run hands back.
struct BackupRunOutcome {
  std::string run_id;
  std::string destination_id;
  std::string notebook_id;
  destination::GenerationId generation_id;     // always present
  std::uint64_t objects_written = 0;           // bundle files, + 1 for an uploaded snapshot
  std::uint64_t objects_skipped = 0;           // already present, + 1 for a present snapshot
  std::uint64_t bytes_written = 0;             // plaintext, the manifest excluded
  std::uint64_t reclaimed = 0;                 // objects the reclaim deleted
  bool reclaim_skipped_concurrent = false;     // another run's lease was live
  bool reclaim_refused_stale_listing = false;  // the listing missed committed generations
  friend bool operator==(const BackupRunOutcome&, const BackupRunOutcome&) = default;
};

namespace backup_run {

// The run's steps, numbered in the order it enters them (the run's body,
// backup_run_steps.h, cites them by these numbers).
enum class RunStep : std::uint8_t {
  lock,               //  1. the connection mutex taken
  declaration,        //  2. the encryption declaration read and matched to the kind
  run_id,             //  3. the transport's bound run id, or a new one
  destination_id,     //  4. copied from the destination
  notebook_id,        //  5. read from format.json
  started,            //  6. the generation id made, backup_started emitted
  source_check,       //  7. the live database's quick check
  name_key,           //  8. the object-name key derived (sealed kinds)
  reserve,            //  9. the ordinal reserved in the reclaim watermark
  previous,           // 10. the last listed generation's manifest read
  plan,               // 11. the uploads planned
  estimate,           // 12. the database files measured
  space,              // 13. the destination's free space checked
  lease,              // 14. the destination's lease taken, killed deletes finished
  snapshot,           // 15. the database copied into a private folder
  bundle_files,       // 16. format.json and the planned files uploaded
  snapshot_object,    // 17. the snapshot uploaded unless present
  created_at,         // 18. the manifest's time taken
  declaration_again,  // 19. the declaration read again for the manifest
  manifest_build,     // 20. the manifest built and serialised
  manifest_put,       // 21. the manifest written: the generation is listed
  commit,             // 22. the ordinal committed
  verify_reclaim,     // 23. the generation verified, then the reclaim
  end,                // 24. folder removed, key wiped, lease released, final event
};
constexpr std::array<std::string_view, 24> enum_words(RunStep) {
  return {"lock",
          "declaration",
          "run_id",
          "destination_id",
          "notebook_id",
          "started",
          "source_check",
          "name_key",
          "reserve",
          "previous",
          "plan",
          "estimate",
          "space",
          "lease",
          "snapshot",
          "bundle_files",
          "snapshot_object",
          "created_at",
          "declaration_again",
          "manifest_build",
          "manifest_put",
          "commit",
          "verify_reclaim",
          "end"};
}
constexpr std::string_view step_name(RunStep step) {
  return enum_words(step)[static_cast<std::size_t>(step)];
}

// The pause point between the space check (step 13) and the lease (step
// 14), where a process test fills the destination's volume.
inline constexpr std::string_view kSpaceCheckedPoint = "backup_run.space_checked";

// How long after a run's take of its lease another run's take still counts
// as one that started alongside it (a lease's get and put on a slow line,
// and a little drift between two computers' clocks): a run that finds its
// lease replaced by such a take answers DestinationLeaseHeld.
inline constexpr std::uint64_t kFirstMomentsSecs = 60;

// Told each step as the run enters it, on the run's thread, before the
// step does anything. The command passes none; the engine driver and the
// benchmark watch the run with one.
using StepObserver = std::function<void(RunStep)>;

// The word a failure event names the failing step with, by the error's
// variant: "snapshot" (PreMigrationBackupFailed), "destination_unavailable",
// "object_too_large", "destination_space", "concurrent_run" (another run's
// live lease), "source_integrity", "gate" (the verification), and "write"
// for every other variant: the words the command's reply names the same
// variants with (api-host/backup/backup_errors_test.cc holds them equal).
std::string_view audit_step_word(const SvcFileError& error);

// Runs one backup of the notebook whose connection is `connection` and
// whose bundle folder is `root` to `destination`, an opened destination of
// any kind (its transport, or the envelope over it when sealed). The caller
// holds the notebook's handle; the run takes the connection mutex itself.
// Errors are those of the step that failed, unchanged, plus the run's own:
//   BackupEncryptionStateMismatch {"encrypted", "not encrypted"} for a plain
//     run at a destination that declares encryption, {"not encrypted",
//     "encrypted"} for a sealed run at one that does not (no event); also
//     when a declaration appeared (plain) or vanished (sealed) while the run
//     went on, found just before the manifest, which is then not written
//     (step word "write");
//   DestinationInsufficientSpace {required, available} at a folder or a
//     paired host with fewer free bytes than the database files, the
//     planned bytes and a tenth of those need; also at a folder whose
//     volume is too full for the ordinal's reservation (told after the
//     space check, with its figures), or filled after that check, so that
//     the lease, an object, the snapshot or the manifest finds no room (the lease never the
//     reserve's: LeaseWork::brings_objects), with the bytes free then; when
//     those cover what the run needs (a volume out of file entries, or
//     room freed since), short of room for new files instead, its figures
//     untold (SpaceShortOf::file_entries);
//   BackupIo {"commit", …} when the room failed the commit: the message
//     says that the generation is stored and restores, and that its
//     commit record was not written, with the space refusal's words.
//   BackupIo {"lease", "the run's lease on the destination was lost …"}
//     when a refresh of the lease finds it no longer the run's (another
//     run's, or none), the lease's get or put errors when it cannot be
//     read or refreshed; nothing of the run is listed then. Any failure
//     once the lease is taken, when the lease is then another run's taken
//     within kFirstMomentsSecs of this run's take (two programs that
//     started at once), is DestinationLeaseHeld {that run, its age};
//   BackupGateFailed when the check after writing found the destination's
//     bytes wrong (the generation taken back);
//   BackupStoredUnchecked {generation, reason} when this computer could not
//     make that check: the generation stays listed and committed, and the
//     reason names the work folder and, for want of room, the bytes needed
//     and free there.
// The blobs of earlier runs of this computer that the destination
// acknowledged, though those runs failed, count as present when it still
// holds them at their size: the record of them (upload_record.h) is kept in
// `record_folder`, grows with each blob this run puts and is deleted when
// the run succeeds. An empty `record_folder` keeps none.
// `timing` is the clock and refresh interval of the run's lease (tests
// pass a clock they move).
// Events on "quillmark.bundle_lifecycle": backup_started, then
// backup_orphans_reclaimed when the reclaim deleted anything, then
// backup_succeeded; on "quillmark.bundle_lifecycle_failed":
// backup_files_skipped when the plan left files out, and a last
// backup_source_integrity_failed or backup_failed {…, step} on failure.
template <BackupTransport T>
SvcResult<BackupRunOutcome> run_backup(const BundleConnection& connection,
                                       const std::filesystem::path& root, T& destination,
                                       const StepObserver& observer = {},
                                       const std::filesystem::path& record_folder = {},
                                       LeaseTiming timing = {});

// The run over an opened destination of any kind: Plain runs over the
// transport, Sealed over its envelope. A Locked destination is the
// caller's to answer (its key is not at hand); given one, the run returns
// BackupEncryptionStateMismatch {"encrypted", "not encrypted"} with no
// event and nothing written.
SvcResult<BackupRunOutcome> run_backup(const BundleConnection& connection,
                                       const std::filesystem::path& root,
                                       OpenedDestination& destination,
                                       const StepObserver& observer = {},
                                       const std::filesystem::path& record_folder = {});

}  // namespace backup_run
}  // namespace qm

#include "backup/engine/backup_run_steps.h"
