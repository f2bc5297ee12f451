// The body of backup_run::run_backup (backup_run.h), which a template must
// show to every caller: one Run per call, one member per step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_layout.h"
#include "backup/destination/kind_list.h"
#include "backup/destination/opened_access.h"
#include "backup/engine/backup_run.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/destination_lease.h"
#include "backup/engine/reclaim.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/engine/snapshot.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/engine/upload.h"
#include "backup/engine/upload_estimate.h"
#include "backup/engine/verify.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/object_naming.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "errors/backup_io.h"
#include "platform/clock.h"
#include "platform/pause_point.h"
#include "platform/saturating.h"
#include "platform/uuid.h"

namespace qm::backup_run {
namespace backup_run_detail {

// The four fields every event of a run begins with.
struct RunIdentity {
  std::string run_id;
  std::string destination_id;
  std::string notebook_id;
  std::string generation_id;
};

void emit_started(const RunIdentity& run);
void emit_orphans_reclaimed(const RunIdentity& run, std::uint64_t reclaimed);
void emit_succeeded(const RunIdentity& run, const BackupRunOutcome& outcome);
// backup_source_integrity_failed or backup_failed, with the step word.
void emit_failed(const RunIdentity& run, const SvcFileError& error);

// BackupEncryptionStateMismatch unless a declaration is there exactly when
// the run seals.
SvcResult<void> check_declaration(const std::optional<EncryptionDeclaration>& declaration,
                                  bool sealed);

// DestinationInsufficientSpace when `available` falls short of what the
// database files and the plan need (upload_estimate.h's rule).
SvcResult<void> check_space(std::uint64_t database_bytes, std::uint64_t plan_bytes,
                            std::uint64_t available);

// The manifest's `encryption`: the declaration's public parameters as a
// JSON value, none without a declaration.
SvcResult<std::optional<records::JsonNode>> encryption_of(
    const std::optional<EncryptionDeclaration>& declaration);

// The manifest of the generation from what the steps made.
destination::BackupManifest build_manifest(std::string notebook_id,
                                           const DatabaseSnapshot& snapshot,
                                           std::vector<destination::ManifestEntry> entries,
                                           std::int64_t created_at,
                                           std::optional<records::JsonNode> encryption,
                                           std::uint64_t ordinal);

// The free bytes of a folder or a paired host, first layer that tells
// them; none for an object store, which is never refused for space.
template <class T>
SvcResult<std::optional<std::uint64_t>> available_of(T& destination) {
  if constexpr (KeepsReserve<T>) {
    return destination.available_space();
  } else if constexpr (ReportsSpace<T>) {
    auto space = destination.space();
    if (!space) return std::unexpected(std::move(space.error()));
    return space->first;
  } else if constexpr (destination_kind::HasInner<T>) {
    return available_of(destination.inner());
  } else {
    return std::nullopt;
  }
}

template <BackupTransport T>
class Run {
 public:
  Run(T& destination, const StepObserver& observer, const std::filesystem::path& record_folder,
      LeaseTiming timing)
      : destination_(destination),
        store_(destination),
        observer_(observer),
        record_folder_(record_folder),
        timing_(timing) {}

  SvcResult<BackupRunOutcome> go(const BundleConnection& connection,
                                 const std::filesystem::path& root) {
    enter(RunStep::lock);
    auto guard = bundle::lock_connection(connection);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto begun = begin(root); !begun) return std::unexpected(std::move(begun.error()));
    auto written = write_generation(*guard, root);
    if (!written && store_.lease() != nullptr)
      written = std::unexpected(concurrent_or(std::move(written.error())));
    finish();
    if (!written) {
      emit_failed(identity_, written.error());
      return std::unexpected(std::move(written.error()));
    }
    emit_succeeded(identity_, outcome_);
    return std::move(outcome_);
  }

 private:
  static constexpr bool kSealed = destination_kind::is_sealed<T>();

  void enter(RunStep step) const {
    if (observer_) observer_(step);
  }

  // A step of the run under its lease (15 to 20): entered, then the lease
  // kept (HeldLease::keep), so that a run of many hours keeps it. A lease
  // lost ends the run there, before the step writes anything.
  SvcResult<void> enter_leased(RunStep step) {
    enter(step);
    return store_.lease()->keep();
  }

  // Steps 2 to 6: nothing written, no event unless all pass.
  SvcResult<void> begin(const std::filesystem::path& root) {
    enter(RunStep::declaration);
    if (auto matched = declaration_matches(); !matched) return matched;
    enter(RunStep::run_id);
    identity_.run_id = run_id_for(store_);
    enter(RunStep::destination_id);
    identity_.destination_id = destination_kind::destination_id_of(store_);
    enter(RunStep::notebook_id);
    auto notebook_id = snapshot::read_file_plan(root);
    if (!notebook_id) return std::unexpected(std::move(notebook_id.error()));
    identity_.notebook_id = std::move(*notebook_id);
    enter(RunStep::started);
    identity_.generation_id = new_uuid_v7();
    generation_ = identity_.generation_id;
    emit_started(identity_);
    outcome_.run_id = identity_.run_id;
    outcome_.destination_id = identity_.destination_id;
    outcome_.notebook_id = identity_.notebook_id;
    outcome_.generation_id = generation_;
    return {};
  }

  SvcResult<void> declaration_matches() {
    auto declaration = EncryptionDeclaration::read(store_);
    if (!declaration) return std::unexpected(std::move(declaration.error()));
    return check_declaration(*declaration, kSealed);
  }

  // Steps 7 to 23, each failure ending the run.
  SvcResult<void> write_generation(ConnectionGuard& guard, const std::filesystem::path& root) {
    enter(RunStep::source_check);
    if (auto sound = snapshot::check_source_integrity(guard); !sound) return sound;
    enter(RunStep::name_key);
    if constexpr (kSealed) naming_ = destination_kind::naming_of(store_);
    enter(RunStep::reserve);
    auto ordinal = reclaim_mark::reserve(store_);
    // A volume too full for the reservation is refused for space, with what
    // the run needs and the room there, as at every later step: the steps
    // up to the space check write nothing, and that check, or the refusal
    // after it, tells the figures.
    if (!ordinal && !out_of_space(ordinal.error())) {
      return std::unexpected(std::move(ordinal.error()));
    }
    enter(RunStep::previous);
    auto previous = previous_manifest(store_);
    if (!previous) return std::unexpected(std::move(previous.error()));
    enter(RunStep::plan);
    record_.emplace(record_folder_, identity_.destination_id, identity_.notebook_id);
    const AcknowledgedUploads acknowledged = record_->load();
    auto plan =
        plan_uploads(root, store_, *previous ? &**previous : nullptr, naming_, &acknowledged);
    if (!plan) return std::unexpected(std::move(plan.error()));
    outcome_.objects_skipped = plan->already_present;
    report_skipped(identity_.run_id, identity_.destination_id, *plan);
    if (auto room = check_room(root, plan->bytes_to_write); !room) return room;
    if (!ordinal) return std::unexpected(space_refusal(std::move(ordinal.error())));
    pause_point(kSpaceCheckedPoint);
    enter(RunStep::lease);
    lease_taken_at_ = static_cast<std::uint64_t>(unix_seconds(*timing_.clock));
    auto leased =
        take_lease_releasing_later(store_, identity_.run_id, LeaseWork::brings_objects, timing_);
    if (!leased) {
      // Its put may have landed all the same: the end step sees to that.
      lease_failure_ = leased.error();
      return std::unexpected(space_refusal(std::move(leased.error())));
    }
    store_.hold(std::move(*leased));
    if (auto kept = enter_leased(RunStep::snapshot); !kept) return kept;
    auto taken = snapshot::take_snapshot(guard);
    if (!taken) return std::unexpected(std::move(taken.error()));
    snapshot_.emplace(std::move(*taken));
    auto uploaded = upload(root, *plan);
    if (!uploaded) return std::unexpected(space_refusal(std::move(uploaded.error())));
    if (auto manifest = write_manifest(std::move(*uploaded), *ordinal); !manifest) {
      return std::unexpected(space_refusal(std::move(manifest.error())));
    }
    enter(RunStep::commit);
    // The lease read once more: a run that lost it, or could not write it
    // again (a full drive told as such), commits nothing, and takes back
    // the manifest it listed, and only that (reclaim::withdraw_uncommitted).
    // A failure on the line is given a few more tries first.
    if (auto held = store_.lease()->refresh_with_retries(); !held) {
      (void)reclaim::withdraw_uncommitted(destination_, generation_);
      return std::unexpected(space_refusal(std::move(held.error())));
    }
    if (auto committed = reclaim_mark::commit_generation(store_, *ordinal); !committed) {
      return std::unexpected(commit_refusal(std::move(committed.error())));
    }
    enter(RunStep::verify_reclaim);
    auto verified = verify_and_reclaim();
    if (!verified && verified.error().template is<svc_error::BackupGateFailed>()) {
      return std::unexpected(withdrawn(std::move(verified.error())));
    }
    // The generation names every blob still wanted, also when this computer
    // could not check it (BackupStoredUnchecked: it stays listed): what
    // earlier runs left unnamed is no longer this run's to vouch for.
    if (verified || verified.error().template is<svc_error::BackupStoredUnchecked>()) {
      record_->drop();
    }
    return verified;
  }

  // The run's failure `error` once its check found the generation's bytes
  // at the destination wrong: the generation withdrawn
  // (reclaim::withdraw_generation), so that one that cannot be restored is
  // never offered for a restore. The lease is refreshed first: the
  // watermark is lowered only under it. A withdrawal that fails leaves the
  // generation listed, with `error` still the run's.
  SvcFileError withdrawn(SvcFileError error) {
    const bool held = store_.lease()->refresh().has_value();
    (void)reclaim::withdraw_generation(destination_, generation_, held);
    return error;
  }

  // Two programs starting at once both find the lease free, and the later
  // put wins (the lease has no conditional write); the other run finds
  // that at its next look and fails. When the lease found then is another
  // run's taken within this run's first moments, that run did not take
  // over this one's lease (a live lease is refused to every take) but was
  // starting alongside it: the failure `error` is told as the take would
  // have told it a moment later, DestinationLeaseHeld {that run, its age}.
  // Otherwise (the lease the run's own, another run's taken later, none, or
  // unreadable), and for what the check after writing found of the
  // generation, the failure stays as it was.
  SvcFileError concurrent_or(SvcFileError error) {
    if (error.is<svc_error::DestinationLeaseHeld>() || error.is<svc_error::BackupGateFailed>() ||
        error.is<svc_error::BackupStoredUnchecked>()) {
      return error;
    }
    auto& stored = destination_kind::stored_objects_of(destination_);
    auto found = lease::read_stored(stored.get(lease::object_key()));
    if (!found || !*found || (*found)->run_id == identity_.run_id) return error;
    if ((*found)->acquired_at > saturating_add(lease_taken_at_, kFirstMomentsSecs)) return error;
    const auto now = static_cast<std::uint64_t>(unix_seconds(*timing_.clock));
    return svc_error::DestinationLeaseHeld{(*found)->run_id, (*found)->age_secs(now)};
  }

  static bool out_of_space(const SvcFileError& error) {
    const auto* unavailable = error.get<svc_error::DestinationUnavailable>();
    return unavailable != nullptr && unavailable->out_of_space();
  }

  // Steps 12 and 13.
  SvcResult<void> check_room(const std::filesystem::path& root, std::uint64_t plan_bytes) {
    enter(RunStep::estimate);
    const std::uint64_t database_bytes = snapshot::probe_database_files(root);
    enter(RunStep::space);
    auto available = available_of(store_);
    if (!available) return std::unexpected(std::move(available.error()));
    if (!*available) return {};
    required_ = required_bytes(plan_bytes, database_bytes);
    return check_space(database_bytes, plan_bytes, **available);
  }

  // A failure of step 9 (told after step 13) or of steps 14 to 22 (the
  // lease, an object, the snapshot, the manifest, the commit). A volume
  // too full for it refuses the run for space as step 13 would have, with
  // the room left now, rather than calling the destination unavailable: the
  // full volume is the failure's kind, never its words. Room left that
  // covers what the run needs cannot be why the write failed: it is told
  // as no room for new files (space_refusal_after_failure). At the lease,
  // the folder's reserve stays for a delete (LeaseWork).
  SvcFileError space_refusal(SvcFileError error) {
    if (!out_of_space(error)) return error;
    auto available = available_of(store_);
    const std::uint64_t left = available && *available ? **available : 0;
    return space_refusal_after_failure(required_, left);
  }

  // Step 22's failure. The manifest is written by then, so the generation is
  // listed and restores; when it was the room that failed the commit, the
  // answer says so rather than that the backup failed as a whole. The
  // commit record (the watermark's committed counts) stays as it was.
  SvcFileError commit_refusal(SvcFileError error) {
    SvcFileError told = space_refusal(std::move(error));
    if (!told.is<svc_error::DestinationInsufficientSpace>()) return told;
    return svc_error::BackupIo{
        "commit", svc_error::concat("generation ", generation_.value_or("legacy"),
                                    " is stored at the destination and can be restored, but its "
                                    "commit record was not written: ",
                                    told.display())};
  }

  // Steps 16 and 17: the manifest entries of the bundle files.
  SvcResult<std::vector<destination::ManifestEntry>> upload(const std::filesystem::path& root,
                                                            const UploadPlan& plan) {
    if (auto kept = enter_leased(RunStep::bundle_files); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // Each object kept before it and while it moves, however long it
    // takes (store_).
    auto files = upload_bundle_files(root, store_, plan.entries, generation_, naming_, &*record_);
    if (!files) return std::unexpected(std::move(files.error()));
    outcome_.bytes_written = files->bytes_written;
    outcome_.objects_written = files->objects_written;
    if (auto kept = enter_leased(RunStep::snapshot_object); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    auto key = destination::snapshot_object_key(generation_, snapshot_->sha256, naming_);
    if (!key) return std::unexpected(std::move(key.error()));
    auto skipped = upload_snapshot(store_, *key, snapshot_->path, snapshot_->size,
                                   outcome_.bytes_written, outcome_.objects_written);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    snapshot_skipped_ = *skipped;
    return std::move(files->entries);
  }

  // Steps 18 to 21: the manifest, written last.
  SvcResult<void> write_manifest(std::vector<destination::ManifestEntry> entries,
                                 std::uint64_t ordinal) {
    if (auto kept = enter_leased(RunStep::created_at); !kept) return kept;
    const std::int64_t created_at = unix_seconds(system_clock());
    if (auto kept = enter_leased(RunStep::declaration_again); !kept) return kept;
    auto declaration = EncryptionDeclaration::read(store_);
    if (!declaration) return std::unexpected(std::move(declaration.error()));
    // A declaration that came or went since the run began would publish a
    // generation whose sealing disagrees with its destination.
    if (auto matched = check_declaration(*declaration, kSealed); !matched) return matched;
    if (auto kept = enter_leased(RunStep::manifest_build); !kept) return kept;
    auto encryption = encryption_of(*declaration);
    if (!encryption) return std::unexpected(std::move(encryption.error()));
    auto text = build_manifest(identity_.notebook_id, *snapshot_, std::move(entries), created_at,
                               std::move(*encryption), ordinal)
                    .to_json();
    if (!text) return std::unexpected(std::move(text.error()));
    enter(RunStep::manifest_put);
    auto key = destination::manifest_object_key(generation_);
    if (!key) return std::unexpected(std::move(key.error()));
    // The lease read once more before the generation is listed: a run that
    // lost it writes no manifest; one whose refresh failed on the line
    // tries a few more times before all its uploads go for nothing.
    if (auto held = store_.lease()->refresh_with_retries(); !held) return held;
    return store_.put(*key, bytes_of(*text));
  }

  // Step 23. The snapshot is at the destination by now: its local copy
  // goes before the check fetches one of its own, so that a run needs room
  // for one copy, as its estimate assumes.
  SvcResult<void> verify_and_reclaim() {
    if (snapshot_) {
      PrivateTempFolder copy = std::move(snapshot_->temp_folder);
    }
    auto verified = verify::check_after_writing(store_, generation_, naming_);
    if (!verified) return std::unexpected(std::move(verified.error()));
    auto reclaimed =
        reclaim::reclaim_after_run(store_, identity_.run_id, generation_, *verified, naming_);
    if (!reclaimed) return std::unexpected(std::move(reclaimed.error()));
    outcome_.reclaimed = reclaimed->reclaimed;
    outcome_.reclaim_skipped_concurrent = reclaimed->reclaim_skipped_concurrent;
    outcome_.reclaim_refused_stale_listing = reclaimed->reclaim_refused_stale_listing;
    if (outcome_.reclaimed > 0) emit_orphans_reclaimed(identity_, outcome_.reclaimed);
    if (snapshot_skipped_) outcome_.objects_skipped = saturating_add(outcome_.objects_skipped, 1);
    return {};
  }

  // Step 24 up to the final event: the snapshot's folder removed (unless
  // step 23 removed it first), the name key wiped, the lease released when
  // the run took it (one naming another run stays), and also when its take
  // failed after a put that may have landed: then only a lease that names
  // this run goes, or other programs and computers would be refused for an
  // hour. A run that ended before step 14 wrote no lease.
  void finish() {
    enter(RunStep::end);
    snapshot_.reset();
    naming_ = ObjectNaming::plain();
    store_.release();
    if (lease_failure_) {
      release_after_failed_take(destination_, identity_.run_id, *lease_failure_);
    }
  }

  // The destination as given: only for what must not keep the lease (the
  // withdrawal of a run that may have lost it, the release after a failed
  // take). Every step works through `store_`.
  T& destination_;
  // The destination under the run's lease from step 14 to step 24: each of
  // its transfers keeps the lease, refreshed when due, while the step works.
  LeaseKept<T> store_;
  const StepObserver& observer_;
  const std::filesystem::path& record_folder_;
  std::optional<UploadRecord> record_;  // from the plan on
  LeaseTiming timing_;
  RunIdentity identity_;
  destination::GenerationId generation_;
  ObjectNaming naming_ = ObjectNaming::plain();
  std::optional<DatabaseSnapshot> snapshot_;
  std::uint64_t lease_taken_at_ = 0;           // the clock's Unix seconds just before the take
  std::optional<SvcFileError> lease_failure_;  // why the take failed, when it did
  bool snapshot_skipped_ = false;
  std::uint64_t required_ = 0;  // what step 13 found the run needs
  BackupRunOutcome outcome_;
};

}  // namespace backup_run_detail

template <BackupTransport T>
SvcResult<BackupRunOutcome> run_backup(const BundleConnection& connection,
                                       const std::filesystem::path& root, T& destination,
                                       const StepObserver& observer,
                                       const std::filesystem::path& record_folder,
                                       LeaseTiming timing) {
  return backup_run_detail::Run<T>(destination, observer, record_folder, timing)
      .go(connection, root);
}

// Each transport an opened destination holds, plain or sealed, for every
// destination kind K (kind_list.h): the run over each is compiled once, in
// backup_run.cc (`QM_BACKUP_RUN_OVER(K)` spells the instantiations for kind
// K), not in every file that starts a run.
#define QM_BACKUP_RUN_ONE(T)                                                          \
  template SvcResult<BackupRunOutcome> run_backup<T>(                                 \
      const BundleConnection&, const std::filesystem::path&, T&, const StepObserver&, \
      const std::filesystem::path&, LeaseTiming);
#define QM_BACKUP_RUN_OVER(K) \
  QM_BACKUP_RUN_ONE(K::Transport) QM_BACKUP_RUN_ONE(EnvelopeTransport<K::Transport>)
#define QM_BACKUP_RUN_ELSEWHERE(K) \
  extern QM_BACKUP_RUN_ONE(K::Transport) extern QM_BACKUP_RUN_ONE(EnvelopeTransport<K::Transport>)
QM_DESTINATION_KINDS(QM_BACKUP_RUN_ELSEWHERE)
#undef QM_BACKUP_RUN_ELSEWHERE

}  // namespace qm::backup_run
