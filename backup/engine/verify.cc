/*
 * Judges a stored backup against what its manifest records: entries by presence and size, the
 * snapshot by downloading it into a work folder and opening the copy there. make_copy creates that
 * copy, CopySink fills it, and check_copy then takes over both the Copy and the Transfer to decide
 * the outcome. Failures of the snapshot check carry a CheckFault that separates trouble on this
 * computer from trouble with the destination's bytes or answers. The other helpers turn low-level
 * errors into service errors, reasons for the user and audit events.
 */
#include "backup/engine/verify.h"

#include <fcntl.h>

#include "backup/engine/snapshot.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "platform/work_folder.h"
#include "toolkit/audit_emit.h"

namespace qm::verify {

namespace verify_detail {

SvcFileError snapshot_gate(std::string reason) {
  return svc_error::BackupGateFailed{"snapshot", std::move(reason)};
}

// Only a missing object is renamed to a missing manifest. Any other error, and the bytes on
// success, pass through unchanged, so an unreachable destination isn't reported as having no
// backup.
SvcResult<std::vector<std::uint8_t>> manifest_found(SvcResult<std::vector<std::uint8_t>> got) {
  if (!got && got.error().is<svc_error::DestinationObjectMissing>()) {
    return std::unexpected(svc_error::BackupManifestMissing{});
  }
  return got;
}

// `head` has two layers: the outer error means the question failed, an empty inner value means the
// destination answered that there is no such object. Only the size is compared, so changed content
// of equal length passes here.
SvcResult<void> check_entry(const destination::ManifestEntry& entry,
                            SvcResult<std::optional<ObjectMeta>> head) {
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) {
    return std::unexpected(svc_error::BackupGateFailed{
        "entries", svc_error::concat("'", entry.path, "' is missing from the destination")});
  }
  if ((*head)->size != entry.size) {
    return std::unexpected(svc_error::BackupGateFailed{
        "entries", svc_error::concat("'", entry.path, "' is ", (*head)->size,
                                     " bytes at the destination, expected ", entry.size)});
  }
  return {};
}

std::expected<Copy, IoError> make_copy() {
  auto folder = create_work_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::filesystem::path path = folder->path() / kCopyFileName;
  // Mode 0600 keeps the copy readable by its owner alone, and O_CLOEXEC keeps the descriptor out
  // of programs started meanwhile.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(IoError::last());
  return Copy{std::move(*folder), std::move(path), std::move(file)};
}

// Only an out-of-space error becomes BackupVerifyNoRoom; other errors become a failed snapshot
// gate. When the free space can't be read it is given as 0.
SvcFileError copy_failure(const IoError& error, const std::filesystem::path& folder,
                          std::uint64_t required) {
  if (!is_out_of_space(error.kind())) return snapshot_io_failure(error);
  return svc_error::BackupVerifyNoRoom{folder.string(), required, free_space(folder).value_or(0),
                                       error.display()};
}

// With 5000 bytes required and 1200 free, the reason reads "(5000 bytes needed, 1200 available)".
// `no_room` points into `told`, so the reason must be complete before `told` is moved into the
// result.
CheckFailure not_made_here(const IoError& error, const std::filesystem::path& folder,
                           std::uint64_t required) {
  SvcFileError told = copy_failure(error, folder, required);
  std::string reason;
  if (const auto* no_room = told.get<svc_error::BackupVerifyNoRoom>()) {
    reason = svc_error::concat("the work folder ", no_room->folder,
                               " has no room for a copy of its snapshot (", no_room->required,
                               " bytes needed, ", no_room->available,
                               " available). Free up space there and verify it again.");
  } else {
    reason = svc_error::concat("a copy of its snapshot could not be written in the work folder ",
                               folder.string(), ": ", error.display(),
                               ". Verify it again once that is mended.");
  }
  return CheckFailure{std::move(told), CheckFault::this_computer, std::move(reason)};
}

CheckFailure unread_here(snapshot::CopyCheckFailure failed, const std::filesystem::path& folder) {
  std::string reason = svc_error::concat(
      "a copy of its snapshot could not be read in the work folder ", folder.string(), ": ",
      failed.cause, ". Verify it again once that is mended.");
  return CheckFailure{std::move(failed.error), CheckFault::this_computer, std::move(reason)};
}

// A backup without a generation id is reported under the name "legacy".
SvcFileError stored_unchecked(const destination::GenerationId& generation,
                              const CheckFailure& failure) {
  return svc_error::BackupStoredUnchecked{generation.value_or("legacy"), failure.reason};
}

// Falls back from the work root to the system's temporary folder, and to an empty path when
// neither is known.
std::filesystem::path copy_place() {
  if (auto root = work_root()) return *root;
  return system_temp_folder().value_or(std::filesystem::path());
}

// Undoes the special case of copy_failure: the folder and byte counts are dropped and the cause
// alone is kept, giving the same snapshot gate failure as other write errors.
SvcFileError after_writing(SvcFileError error) {
  if (const auto* no_room = error.get<svc_error::BackupVerifyNoRoom>()) {
    return snapshot_gate(no_room->cause);
  }
  return error;
}

// The pointer refers into `transfer` and is valid only while that object lives. A local failure
// counts only if the transfer failed and did not hit its size limit.
const IoError* local_failure_of(const Transfer& transfer) {
  if (transfer.streamed || transfer.over_limit || !transfer.local_failure) return nullptr;
  return &*transfer.local_failure;
}

std::string row_counts_text(const std::map<std::string, std::int64_t>& counts) {
  std::string text = "{";
  for (const auto& [table, count] : counts) {
    // A size above 1 means an entry already follows the opening brace. Two tables give {"notes":
    // 3, "tags": 5}, and an empty map gives {}.
    if (text.size() > 1) text += ", ";
    text += svc_error::concat("\"", table, "\": ", count);
  }
  return text + "}";
}

SvcResult<void> check_counts(const destination::Freshness& copy,
                             const destination::Freshness& recorded) {
  // The maps must match as a whole: a table present on one side only is a mismatch, even with a
  // count of 0.
  if (copy.expected_row_counts == recorded.expected_row_counts) return {};
  return std::unexpected(svc_error::BackupGateFailed{
      "freshness",
      svc_error::concat("the replica's row counts ", row_counts_text(copy.expected_row_counts),
                        " do not match the snapshot's ",
                        row_counts_text(recorded.expected_row_counts))});
}

// The size is judged before the digest, so a wrong size always reports the
// size.
SvcResult<void> check_received(const HashedBytes& received,
                               const destination::SnapshotRecord& recorded) {
  if (received.total != recorded.size) {
    return std::unexpected(
        snapshot_gate("the snapshot at the destination is not the size the manifest records"));
  }
  if (received.sha256_hex != recorded.sha256) {
    return std::unexpected(
        snapshot_gate("the snapshot at the destination does not match its recorded checksum"));
  }
  return {};
}

IoResult<std::size_t> CopySink::write(std::span<const std::uint8_t> bytes) {
  auto taken = file_.write(bytes);
  // Keeps the first write error, which the transfer's own result may not show as local. Hitting
  // the size limit is not recorded, since that is no fault of this computer's disk.
  if (!taken && !file_.over_limit() && !local_failure_) local_failure_ = taken.error();
  return taken;
}

// A failure that the destination's bytes or answers caused.
std::unexpected<CheckFailure> at_destination(SvcFileError error) {
  return std::unexpected(CheckFailure{std::move(error), CheckFault::destination, {}});
}

// The failure `failed` of a check of the copy in the work folder `folder`:
// this computer's when the copy could not be read here, else what the copy
// holds.
std::unexpected<CheckFailure> copy_check_failure(snapshot::CopyCheckFailure failed,
                                                 const std::filesystem::path& folder) {
  if (failed.here) return std::unexpected(unread_here(std::move(failed), folder));
  return at_destination(std::move(failed.error));
}

std::expected<void, CheckFailure> check_copy(Copy copy, Transfer transfer,
                                             const destination::BackupManifest& manifest) {
  // Closes the writing descriptor before the copy is opened by its path below.
  copy.file.reset();
  const std::filesystem::path folder = copy.folder.path().parent_path();
  // Must come before the look at `streamed`: a failed local write also fails the transfer, and
  // would otherwise be blamed on the destination.
  if (const IoError* failed = local_failure_of(transfer)) {
    return std::unexpected(CheckFailure{
        snapshot_io_failure(*failed), CheckFault::this_computer,
        svc_error::concat("a copy of its snapshot could not be written in the work folder ",
                          folder.string(), ": ", failed->display(),
                          ". Verify it again once that is mended.")});
  }
  // A transfer stopped at its limit goes on to check_received, to be judged by size and digest
  // like a finished one.
  if (!transfer.streamed && !transfer.over_limit) {
    return at_destination(std::move(transfer.streamed.error()));
  }
  if (auto received = check_received(transfer.received, manifest.snapshot); !received) {
    return at_destination(std::move(received.error()));
  }
  if (auto usable = snapshot::check_replica(copy.path, manifest.source.schema_version); !usable) {
    return copy_check_failure(std::move(usable.error()), folder);
  }
  // The counts are read afresh from the copy, after check_replica has accepted it, and then
  // compared with those in the manifest.
  auto freshness = snapshot::read_copy_freshness(copy.path);
  if (!freshness) return copy_check_failure(std::move(freshness.error()), folder);
  if (auto counted = check_counts(*freshness, manifest.freshness); !counted) {
    return at_destination(std::move(counted.error()));
  }
  return {};
}

// The entry count is the length of the manifest's list, not a tally of checks made, so the report
// holds only once those checks have passed.
VerifyReport report_of(const destination::BackupManifest& manifest) {
  return VerifyReport{manifest.notebook_id, manifest.entries.size(), true, false};
}

void emit_verified(std::string_view destination_id, const VerifyReport& report) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_verified",
                           {{"destination_id", destination_id},
                            {"notebook_id", report.notebook_id},
                            {"entries_checked", report.entries_checked},
                            {"every_entry_rehashed", report.every_entry_rehashed}});
}

void emit_failed(std::string_view destination_id, const SvcFileError& error) {
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_verify_failed",
                           {{"destination_id", destination_id}, {"reason", error.display()}});
}

// Takes the last summary, so the list must be ordered with the newest at the end. An empty list
// has no last element and is answered as a missing manifest.
SvcResult<destination::GenerationId> newest(SvcResult<std::vector<GenerationSummary>> summaries) {
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  if (summaries->empty()) return std::unexpected(svc_error::BackupManifestMissing{});
  return summaries->back().id;
}

}  // namespace verify_detail

SvcFileError snapshot_io_failure(IoError error) {
  return verify_detail::snapshot_gate(error.display());
}

// Both directions of disagreement fail, with the declared state named first and the found state
// second. A backup declared encrypted but found unsealed yields "encrypted", "not encrypted".
SvcResult<void> check_declared_state(bool declared, bool sealed) {
  if (declared && !sealed) {
    return std::unexpected(svc_error::BackupEncryptionStateMismatch{"encrypted", "not encrypted"});
  }
  if (!declared && sealed) {
    return std::unexpected(svc_error::BackupEncryptionStateMismatch{"not encrypted", "encrypted"});
  }
  return {};
}

}  // namespace qm::verify
