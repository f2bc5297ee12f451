/*
 * Holds the parts of a backup run that need no knowledge of the transport's type: its audit
 * events, the encryption and space checks, the manifest's assembly and the words for failures. The
 * Run template calls them as it goes through its steps, passing the identity and outcome it has
 * filled so far. The overload for an opened destination picks the transport or envelope inside and
 * hands it to that template. The template itself is compiled here for every destination kind.
 */
#include "backup/engine/backup_run.h"

#include <utility>

#include "backup/destination/opened_access.h"
#include "backup/engine/verify.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "platform/app_version.h"
#include "records/json_text.h"
#include "records/record.h"
#include "svc-file/errors/rollback.h"
#include "toolkit/audit_emit.h"

namespace qm::backup_run {
namespace backup_run_detail {

// The snapshot's name in a manifest; its object lies under its checksum.
constexpr std::string_view kSnapshotPath = "notebook.db";

// Run::begin calls this once all four identity fields are set; a run that fails earlier emits
// nothing.
void emit_started(const RunIdentity& run) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_started",
                           {{"run_id", run.run_id},
                            {"destination_id", run.destination_id},
                            {"notebook_id", run.notebook_id},
                            {"generation_id", run.generation_id}});
}

// Called only for a count above zero, and before the run's success event.
void emit_orphans_reclaimed(const RunIdentity& run, std::uint64_t reclaimed) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_orphans_reclaimed",
                           {{"run_id", run.run_id},
                            {"destination_id", run.destination_id},
                            {"notebook_id", run.notebook_id},
                            {"generation_id", run.generation_id},
                            {"reclaimed", reclaimed}});
}

// The number of reclaimed objects is not repeated here, since backup_orphans_reclaimed carries it.
void emit_succeeded(const RunIdentity& run, const BackupRunOutcome& outcome) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_succeeded",
                           {{"run_id", run.run_id},
                            {"destination_id", run.destination_id},
                            {"notebook_id", run.notebook_id},
                            {"generation_id", run.generation_id},
                            {"objects_written", outcome.objects_written},
                            {"objects_skipped", outcome.objects_skipped},
                            {"bytes_written", outcome.bytes_written},
                            {"reclaim_skipped_concurrent", outcome.reclaim_skipped_concurrent},
                            {"streamed", true}});
}

// Run::go calls this after its end step, so the lease has been let go by then, and before the
// error is moved out to the caller.
void emit_failed(const RunIdentity& run, const SvcFileError& error) {
  // Only the event's name depends on this; both names carry the same fields, and a source failure
  // has the step word "source_integrity".
  const bool source = error.is<svc_error::BackupSourceIntegrity>();
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed,
                           source ? "backup_source_integrity_failed" : "backup_failed",
                           {{"run_id", run.run_id},
                            {"destination_id", run.destination_id},
                            {"notebook_id", run.notebook_id},
                            {"generation_id", run.generation_id},
                            {"step", audit_step_word(error)}});
}

// Asked twice in a run, each time with a declaration just read: at the start, and again before the
// manifest is built.
SvcResult<void> check_declaration(const std::optional<EncryptionDeclaration>& declaration,
                                  bool sealed) {
  return verify::check_declared_state(declaration.has_value(), sealed);
}

SvcResult<void> check_space(std::uint64_t database_bytes, std::uint64_t plan_bytes,
                            std::uint64_t available) {
  // required_bytes takes the plan first and the database second, the reverse of this function's
  // order. Both are plain 64-bit counts, so the compiler would not catch a swap.
  const std::uint64_t required = required_bytes(plan_bytes, database_bytes);
  // Exactly enough is enough: with 1,100 bytes required, 1,100 free passes and 1,099 is refused as
  // {1100, 1099}.
  if (available >= required) return {};
  return std::unexpected(svc_error::DestinationInsufficientSpace{required, available});
}

SvcResult<std::optional<records::JsonNode>> encryption_of(
    const std::optional<EncryptionDeclaration>& declaration) {
  // No declaration is a success holding no value, not an error; the manifest's encryption then
  // stays empty.
  if (!declaration) return std::nullopt;
  // The record's own text read back: the one way a record becomes a node.
  auto node = records::parse_json_text(records::to_text(declaration->public_parameters()));
  // This ends the run before its manifest is put, so no generation is listed without its
  // parameters.
  if (!node) {
    return std::unexpected(svc_error::BackupIo{
        "manifest",
        "the encryption parameters could not be recorded: " + node.error().to_string()});
  }
  return std::optional<records::JsonNode>(std::move(*node));
}

// The entries, id and encryption are moved in, while the snapshot is only read: the run still owns
// its local copy and removes it later.
destination::BackupManifest build_manifest(std::string notebook_id,
                                           const DatabaseSnapshot& snapshot,
                                           std::vector<destination::ManifestEntry> entries,
                                           std::int64_t created_at,
                                           std::optional<records::JsonNode> encryption,
                                           std::uint64_t ordinal) {
  destination::BackupManifest manifest;
  manifest.notebook_id = std::move(notebook_id);
  manifest.notebook_title = snapshot.notebook_title;
  manifest.created_at = created_at;
  manifest.source = {snapshot.schema_version, std::string(kAppVersion)};
  // The checksum here is the one the run builds the snapshot's object key from, so the manifest
  // leads to the uploaded object.
  manifest.snapshot = {std::string(kSnapshotPath), snapshot.size, snapshot.sha256};
  manifest.entries = std::move(entries);
  manifest.freshness = snapshot.freshness;
  manifest.encryption = std::move(encryption);
  // The ordinal reserved earlier in the run; the same number is committed once the manifest is
  // written.
  manifest.ordinal = ordinal;
  return manifest;
}

}  // namespace backup_run_detail

std::string_view audit_step_word(const SvcFileError& error) {
  using namespace svc_error;
  if (error.is<PreMigrationBackupFailed>()) return "snapshot";
  if (error.is<DestinationUnavailable>()) return "destination_unavailable";
  if (error.is<DestinationObjectTooLarge>()) return "object_too_large";
  if (error.is<DestinationInsufficientSpace>()) return "destination_space";
  if (error.is<DestinationLeaseHeld>()) return "concurrent_run";
  if (error.is<BackupSourceIntegrity>()) return "source_integrity";
  // One word for two outcomes: after BackupGateFailed the run tries to withdraw the generation,
  // after BackupStoredUnchecked it stays listed.
  if (error.is<BackupGateFailed>() || error.is<BackupStoredUnchecked>()) return "gate";
  // Also reached by a lost lease and by a commit that found no room, since both arrive as
  // BackupIo.
  return "write";
}

SvcResult<BackupRunOutcome> run_backup(const BundleConnection& connection,
                                       const std::filesystem::path& root,
                                       OpenedDestination& destination, const StepObserver& observer,
                                       const std::filesystem::path& record_folder) {
  return with_key_or_locked(
      destination,
      [&](auto& transport) {
        // The transport is not an OpenedDestination, so this picks the template and does not call
        // itself again; the lease timing keeps its default.
        return run_backup(connection, root, transport, observer, record_folder);
      },
      [](DestinationLockedReason) -> SvcResult<BackupRunOutcome> {
        // No key at hand: only a plain run could go on, and the destination
        // declares encryption.
        return std::unexpected(
            SvcFileError(svc_error::BackupEncryptionStateMismatch{"encrypted", "not encrypted"}));
      });
}

// Two instantiations per kind, over the transport and over its envelope. The header declares them
// extern, so other files link against these.
QM_DESTINATION_KINDS(QM_BACKUP_RUN_OVER)

}  // namespace qm::backup_run
