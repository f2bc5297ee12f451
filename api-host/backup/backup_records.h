// The request and reply records of the backup, restore, rollback-copy and
// encryption commands, with their JSON field names in declaration order,
// and the word set of the `step` of their failure (BackupCommandError,
// records/reply.h).
//
// Secret fields (`passphrase`, `transcribed`, `current_passphrase`,
// `new_passphrase`) are read into SecretBytes (api-host/backup/secret_field.h): no
// reply can carry one and an argument error never quotes one. Sizes are
// bytes written as floats; times are Unix seconds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/backup/secret_field.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/upload_estimate.h"
#include "backup/format/secret_bytes.h"
#include "records/record.h"

namespace qm {

// Which stage or rule a backup-family command failed at: the `step` of its
// BackupCommandError, numbered as the front end knows them.
enum class BackupErrorStep : std::uint8_t {
  rollback_file_erase,
  source_integrity,
  destination_space,
  destination_unavailable,
  concurrent_run,
  object_too_large,
  snapshot,
  write,
  gate,
  no_backup,
  last_generation,
  generation_not_found,
  no_active_notebook,
  wrong_passphrase,
  backup_damaged,
  destination_locked,
  encryption_state_mismatch,
  destination_format_retired,
  destination_inside_notebook,
  passphrase_is_access_key,
  registered_destination_unencrypted,
  generation_unreadable,
  restore_target_not_empty,
  restore_name_rejected,
  restore_target_space,
  restore_target_forbidden,
  credential_missing,
  destination_registry_unreadable,
  destination_not_configured,
};
constexpr std::array<std::string_view, 29> record_words(BackupErrorStep) {
  return {"rollback_file_erase",
          "source_integrity",
          "destination_space",
          "destination_unavailable",
          "concurrent_run",
          "object_too_large",
          "snapshot",
          "write",
          "gate",
          "no_backup",
          "last_generation",
          "generation_not_found",
          "no_active_notebook",
          "wrong_passphrase",
          "backup_damaged",
          "destination_locked",
          "encryption_state_mismatch",
          "destination_format_retired",
          "destination_inside_notebook",
          "passphrase_is_access_key",
          "registered_destination_unencrypted",
          "generation_unreadable",
          "restore_target_not_empty",
          "restore_name_rejected",
          "restore_target_space",
          "restore_target_forbidden",
          "credential_missing",
          "destination_registry_unreadable",
          "destination_not_configured"};
}

// The word of `step`, as BackupCommandError carries it.
constexpr std::string_view step_word(BackupErrorStep step) {
  return record_words(step)[static_cast<std::size_t>(step)];
}

// --- requests ---------------------------------------------------------------

// The `req` of `back_up_now`, `verify_backup`, `list_backup_generations`
// and `backup_encryption_state`.
struct BackupRequest {
  DestinationRef destination;
  static constexpr auto kRecord = records::record<BackupRequest>(
      "BackupRequest", records::field("destination", &BackupRequest::destination));
};

// The `req` of `delete_backup_generation` and `verify_backup_generation`.
struct GenerationRequest {
  DestinationRef destination;
  std::string generation_id;
  static constexpr auto kRecord = records::record<GenerationRequest>(
      "GenerationRequest", records::field("destination", &GenerationRequest::destination), records::field("generation_id", &GenerationRequest::generation_id));
};

// The `req` of `restore_backup_generation`: the new notebook folder is
// `folder_name` made inside `into_parent_dir`.
struct RestoreRequest {
  DestinationRef destination;
  std::string generation_id;
  std::string into_parent_dir;
  std::string folder_name;
  static constexpr auto kRecord = records::record<RestoreRequest>(
      "RestoreRequest", records::field("destination", &RestoreRequest::destination), records::field("generation_id", &RestoreRequest::generation_id),
      records::field("into_parent_dir", &RestoreRequest::into_parent_dir),
      records::field("folder_name", &RestoreRequest::folder_name));
};

// The `req` of `begin_backup_encryption`.
struct BeginEncryptionRequest {
  DestinationRef destination;
  SecretBytes passphrase;
  static constexpr auto kRecord = records::record<BeginEncryptionRequest>(
      "BeginEncryptionRequest", records::field("destination", &BeginEncryptionRequest::destination), records::field("passphrase", &BeginEncryptionRequest::passphrase));
};

// The `req` of `confirm_backup_encryption`: the recovery code as typed back.
struct ConfirmEncryptionRequest {
  DestinationRef destination;
  SecretBytes transcribed;
  static constexpr auto kRecord = records::record<ConfirmEncryptionRequest>(
      "ConfirmEncryptionRequest", records::field("destination", &ConfirmEncryptionRequest::destination),
      records::field("transcribed", &ConfirmEncryptionRequest::transcribed));
};

// The `req` of `unlock_backup_destination`.
struct UnlockRequest {
  DestinationRef destination;
  SecretBytes passphrase;
  static constexpr auto kRecord = records::record<UnlockRequest>(
      "UnlockRequest", records::field("destination", &UnlockRequest::destination), records::field("passphrase", &UnlockRequest::passphrase));
};

// The `req` of `unlock_backup_with_code`.
struct UnlockWithCodeRequest {
  DestinationRef destination;
  SecretBytes transcribed;
  static constexpr auto kRecord = records::record<UnlockWithCodeRequest>(
      "UnlockWithCodeRequest", records::field("destination", &UnlockWithCodeRequest::destination), records::field("transcribed", &UnlockWithCodeRequest::transcribed));
};

// The `req` of `rotate_backup_passphrase`.
struct RotatePassphraseRequest {
  DestinationRef destination;
  SecretBytes current_passphrase;
  SecretBytes new_passphrase;
  static constexpr auto kRecord = records::record<RotatePassphraseRequest>(
      "RotatePassphraseRequest", records::field("destination", &RotatePassphraseRequest::destination),
      records::field("current_passphrase", &RotatePassphraseRequest::current_passphrase),
      records::field("new_passphrase", &RotatePassphraseRequest::new_passphrase));
};

// The `req` of `rotate_backup_passphrase_with_code`.
struct RotateWithCodeRequest {
  DestinationRef destination;
  SecretBytes transcribed;
  SecretBytes new_passphrase;
  static constexpr auto kRecord = records::record<RotateWithCodeRequest>(
      "RotateWithCodeRequest", records::field("destination", &RotateWithCodeRequest::destination), records::field("transcribed", &RotateWithCodeRequest::transcribed),
      records::field("new_passphrase", &RotateWithCodeRequest::new_passphrase));
};

// The `req` of `check_backup_recovery_code`.
struct CheckRecoveryCodeRequest {
  DestinationRef destination;
  SecretBytes transcribed;
  static constexpr auto kRecord = records::record<CheckRecoveryCodeRequest>(
      "CheckRecoveryCodeRequest", records::field("destination", &CheckRecoveryCodeRequest::destination),
      records::field("transcribed", &CheckRecoveryCodeRequest::transcribed));
};

// The `req` of `reconcile_reclaim_mark`.
struct ReconcileReclaimRequest {
  DestinationRef destination;
  bool listing_asserted_complete = false;
  static constexpr auto kRecord = records::record<ReconcileReclaimRequest>(
      "ReconcileReclaimRequest", records::field("destination", &ReconcileReclaimRequest::destination), records::field("listing_asserted_complete",
                                                &ReconcileReclaimRequest::listing_asserted_complete));
};

// The `req` of `erase_rollback_file`: any JSON number; the handler decides
// whether it names a schema version.
struct EraseRollbackFileRequest {
  double version = 0.0;
  static constexpr auto kRecord = records::record<EraseRollbackFileRequest>(
      "EraseRollbackFileRequest", records::field("version", &EraseRollbackFileRequest::version));
};

// --- replies ------------------------------------------------------------------

// How the key of an encrypted destination was proven.
enum class UnlockSource : std::uint8_t { passphrase, recovery_code };
constexpr std::array<std::string_view, 2> record_words(UnlockSource) {
  return {"passphrase", "recovery_code"};
}

// The reply of both unlocks: whether the proven key's passphrase was kept
// in the credential store, and why not.
struct UnlockOutcomeDto {
  std::string destination_id;
  UnlockSource source = UnlockSource::passphrase;
  bool remembered = false;
  std::optional<DestinationLockedReason> not_remembered_because;
  static constexpr auto kRecord = records::record<UnlockOutcomeDto>(
      "UnlockOutcomeDto", records::field("destination_id", &UnlockOutcomeDto::destination_id),
      records::field("source", &UnlockOutcomeDto::source),
      records::field("remembered", &UnlockOutcomeDto::remembered),
      records::optional("not_remembered_because", &UnlockOutcomeDto::not_remembered_because));
};

// The reply of both passphrase rotations.
struct RotateOutcomeDto {
  std::string destination_id;
  UnlockSource source = UnlockSource::passphrase;
  bool remembered = false;
  static constexpr auto kRecord = records::record<RotateOutcomeDto>(
      "RotateOutcomeDto", records::field("destination_id", &RotateOutcomeDto::destination_id),
      records::field("source", &RotateOutcomeDto::source),
      records::field("remembered", &RotateOutcomeDto::remembered));
};

// The reply of both verifications.
struct VerifyReportDto {
  std::string notebook_id;
  std::uint32_t entries_checked = 0;
  bool snapshot_rehashed = false;
  bool every_entry_rehashed = false;
  static constexpr auto kRecord = records::record<VerifyReportDto>(
      "VerifyReportDto", records::field("notebook_id", &VerifyReportDto::notebook_id),
      records::field("entries_checked", &VerifyReportDto::entries_checked),
      records::field("snapshot_rehashed", &VerifyReportDto::snapshot_rehashed),
      records::field("every_entry_rehashed", &VerifyReportDto::every_entry_rehashed));
};

// The reply of `back_up_now`.
struct BackupRunDto {
  std::string run_id;
  std::string destination_id;
  std::string notebook_id;
  std::uint32_t objects_written = 0;
  std::uint32_t objects_skipped = 0;
  double bytes_written = 0.0;
  std::uint32_t reclaimed = 0;
  bool encrypted = false;
  bool reclaim_refused_stale_listing = false;
  static constexpr auto kRecord = records::record<BackupRunDto>(
      "BackupRunDto", records::field("run_id", &BackupRunDto::run_id),
      records::field("destination_id", &BackupRunDto::destination_id),
      records::field("notebook_id", &BackupRunDto::notebook_id),
      records::field("objects_written", &BackupRunDto::objects_written),
      records::field("objects_skipped", &BackupRunDto::objects_skipped),
      records::field("bytes_written", &BackupRunDto::bytes_written),
      records::field("reclaimed", &BackupRunDto::reclaimed),
      records::field("encrypted", &BackupRunDto::encrypted),
      records::field("reclaim_refused_stale_listing", &BackupRunDto::reclaim_refused_stale_listing));
};

// Why encryption cannot be switched on for a destination.
enum class EncryptionBlockedReason : std::uint8_t { already_encrypted, holds_generations };
constexpr std::array<std::string_view, 2> record_words(EncryptionBlockedReason) {
  return {"already_encrypted", "holds_generations"};
}

// The reply of `backup_encryption_state`.
struct EncryptionStateDto {
  bool encrypted = false;
  bool can_enable = false;
  std::optional<EncryptionBlockedReason> blocked_reason;
  static constexpr auto kRecord = records::record<EncryptionStateDto>(
      "EncryptionStateDto", records::field("encrypted", &EncryptionStateDto::encrypted),
      records::field("can_enable", &EncryptionStateDto::can_enable),
      records::optional("blocked_reason", &EncryptionStateDto::blocked_reason));
};

// How long the open notebook's changes have waited for a backup.
enum class BackupStalenessState : std::uint8_t {
  no_destination,
  never_backed_up,
  up_to_date,
  stale,
  clock_unusable,
  locked,
};
constexpr std::array<std::string_view, 6> record_words(BackupStalenessState) {
  return {"no_destination", "never_backed_up", "up_to_date", "stale", "clock_unusable", "locked"};
}

// The reply of `backup_staleness`.
struct StalenessDto {
  BackupStalenessState state = BackupStalenessState::no_destination;
  std::optional<double> last_backup_at;
  std::optional<std::uint32_t> oldest_unbacked_change_days;
  bool from_cache = false;
  bool signal = false;  // the front end should warn
  std::uint32_t threshold_days = 0;
  static constexpr auto kRecord = records::record<StalenessDto>(
      "StalenessDto", records::field("state", &StalenessDto::state),
      records::optional("last_backup_at", &StalenessDto::last_backup_at),
      records::optional("oldest_unbacked_change_days", &StalenessDto::oldest_unbacked_change_days),
      records::field("from_cache", &StalenessDto::from_cache),
      records::field("signal", &StalenessDto::signal),
      records::field("threshold_days", &StalenessDto::threshold_days));
};

// The reply of `begin_backup_encryption`: the recovery code in its printed
// multi-line form, shown once for the user to write down.
struct RecoveryCodeDto {
  std::string rendered;
  static constexpr auto kRecord = records::record<RecoveryCodeDto>(
      "RecoveryCodeDto", records::field("rendered", &RecoveryCodeDto::rendered));
};

// Whether a typed-back recovery code matches the destination's key.
enum class RecoveryCodeMatch : std::uint8_t { matches, does_not_match, indeterminate };
constexpr std::array<std::string_view, 3> record_words(RecoveryCodeMatch) {
  return {"matches", "does_not_match", "indeterminate"};
}

// The reply of `check_backup_recovery_code`.
struct RecoveryCodeCheckDto {
  RecoveryCodeMatch result = RecoveryCodeMatch::indeterminate;
  std::string message;
  bool unlocked = false;
  static constexpr auto kRecord = records::record<RecoveryCodeCheckDto>(
      "RecoveryCodeCheckDto", records::field("result", &RecoveryCodeCheckDto::result),
      records::field("message", &RecoveryCodeCheckDto::message),
      records::field("unlocked", &RecoveryCodeCheckDto::unlocked));
};

// The reply of `delete_backup_generation`.
struct GenerationDeletionDto {
  std::uint32_t objects_removed = 0;
  double bytes_reclaimed = 0.0;
  std::uint32_t objects_unmeasured = 0;
  bool reclaim_refused_stale_listing = false;
  static constexpr auto kRecord = records::record<GenerationDeletionDto>(
      "GenerationDeletionDto",
      records::field("objects_removed", &GenerationDeletionDto::objects_removed),
      records::field("bytes_reclaimed", &GenerationDeletionDto::bytes_reclaimed),
      records::field("objects_unmeasured", &GenerationDeletionDto::objects_unmeasured),
      records::field("reclaim_refused_stale_listing",
                     &GenerationDeletionDto::reclaim_refused_stale_listing));
};

// The reply of `erase_rollback_file`.
struct RollbackEraseDto {
  double version = 0.0;
  double bytes_freed = 0.0;
  static constexpr auto kRecord = records::record<RollbackEraseDto>(
      "RollbackEraseDto", records::field("version", &RollbackEraseDto::version),
      records::field("bytes_freed", &RollbackEraseDto::bytes_freed));
};

// The reply of `forget_all_backup_keys`.
struct ForgetKeysDto {
  std::uint32_t cleared = 0;
  std::uint32_t failed = 0;
  std::uint32_t credentials_cleared = 0;
  std::uint32_t credentials_failed = 0;
  bool set_intact = false;
  bool unqualified = false;
  static constexpr auto kRecord = records::record<ForgetKeysDto>(
      "ForgetKeysDto", records::field("cleared", &ForgetKeysDto::cleared),
      records::field("failed", &ForgetKeysDto::failed),
      records::field("credentials_cleared", &ForgetKeysDto::credentials_cleared),
      records::field("credentials_failed", &ForgetKeysDto::credentials_failed),
      records::field("set_intact", &ForgetKeysDto::set_intact),
      records::field("unqualified", &ForgetKeysDto::unqualified));
};

// One backup generation as the front end lists it.
struct GenerationDto {
  std::string id;
  std::string notebook_id;
  std::optional<std::string> notebook_title;
  double created_at = 0.0;
  double apparent_size = 0.0;
  double reclaimable_size = 0.0;
  bool is_legacy = false;
  static constexpr auto kRecord = records::record<GenerationDto>(
      "GenerationDto", records::field("id", &GenerationDto::id),
      records::field("notebook_id", &GenerationDto::notebook_id),
      records::optional("notebook_title", &GenerationDto::notebook_title),
      records::field("created_at", &GenerationDto::created_at),
      records::field("apparent_size", &GenerationDto::apparent_size),
      records::field("reclaimable_size", &GenerationDto::reclaimable_size),
      records::field("is_legacy", &GenerationDto::is_legacy));
};

// The generations of notebooks other than the open one, summed up.
struct OtherNotebooksDto {
  std::vector<GenerationDto> generations;
  std::uint32_t generation_count = 0;
  double disk_size = 0.0;
  static constexpr auto kRecord = records::record<OtherNotebooksDto>(
      "OtherNotebooksDto", records::field("generations", &OtherNotebooksDto::generations),
      records::field("generation_count", &OtherNotebooksDto::generation_count),
      records::field("disk_size", &OtherNotebooksDto::disk_size));
};

// Whether the destination has room for the next run: the engine's verdict
// (backup/engine/upload_estimate.h), written with its words.
constexpr std::array<std::string_view, 3> record_words(SpaceVerdict verdict) {
  return enum_words(verdict);
}

struct SpaceEstimateDto {
  std::optional<double> available;  // none when the free space is unknown
  double required_for_next_run = 0.0;
  SpaceVerdict sufficient = SpaceVerdict::unknown;
  double reserved = 0.0;
  static constexpr auto kRecord = records::record<SpaceEstimateDto>(
      "SpaceEstimateDto", records::optional("available", &SpaceEstimateDto::available),
      records::field("required_for_next_run", &SpaceEstimateDto::required_for_next_run),
      records::field("sufficient", &SpaceEstimateDto::sufficient),
      records::field("reserved", &SpaceEstimateDto::reserved));
};

// A generation that could not be read, and why.
struct UnreadableGenerationDto {
  std::string id;
  std::string reason;
  static constexpr auto kRecord = records::record<UnreadableGenerationDto>(
      "UnreadableGenerationDto", records::field("id", &UnreadableGenerationDto::id),
      records::field("reason", &UnreadableGenerationDto::reason));
};

// The reply of `list_backup_generations`.
struct GenerationListDto {
  std::vector<GenerationDto> generations;
  OtherNotebooksDto other_notebooks;
  bool scoped_to_open_notebook = false;
  std::optional<SpaceEstimateDto> space;
  std::vector<UnreadableGenerationDto> unreadable;
  bool encrypted = false;
  static constexpr auto kRecord = records::record<GenerationListDto>(
      "GenerationListDto", records::field("generations", &GenerationListDto::generations),
      records::field("other_notebooks", &GenerationListDto::other_notebooks),
      records::field("scoped_to_open_notebook", &GenerationListDto::scoped_to_open_notebook),
      records::optional("space", &GenerationListDto::space),
      records::field("unreadable", &GenerationListDto::unreadable),
      records::field("encrypted", &GenerationListDto::encrypted));
};

// One rollback copy a migration left beside the notebook database.
struct RollbackFileDto {
  double version = 0.0;
  double size_bytes = 0.0;
  std::optional<double> modified_unix_secs;
  static constexpr auto kRecord = records::record<RollbackFileDto>(
      "RollbackFileDto", records::field("version", &RollbackFileDto::version),
      records::field("size_bytes", &RollbackFileDto::size_bytes),
      records::optional("modified_unix_secs", &RollbackFileDto::modified_unix_secs));
};

// The reply of `list_rollback_files`.
struct RollbackFileListDto {
  std::vector<RollbackFileDto> files;
  bool notebook_open = false;
  static constexpr auto kRecord = records::record<RollbackFileListDto>(
      "RollbackFileListDto", records::field("files", &RollbackFileListDto::files),
      records::field("notebook_open", &RollbackFileListDto::notebook_open));
};

// The reply of `reconcile_reclaim_mark`: the reclaim mark before and after
// its rebuild, and what the listing observed.
struct ReclaimMarkRebuildDto {
  double before_highest_reserved = 0.0;
  double before_highest_committed = 0.0;
  double before_live_committed = 0.0;
  double after_highest_reserved = 0.0;
  double after_highest_committed = 0.0;
  double after_live_committed = 0.0;
  double observed_highest = 0.0;
  double observed_count = 0.0;
  static constexpr auto kRecord = records::record<ReclaimMarkRebuildDto>(
      "ReclaimMarkRebuildDto",
      records::field("before_highest_reserved", &ReclaimMarkRebuildDto::before_highest_reserved),
      records::field("before_highest_committed", &ReclaimMarkRebuildDto::before_highest_committed),
      records::field("before_live_committed", &ReclaimMarkRebuildDto::before_live_committed),
      records::field("after_highest_reserved", &ReclaimMarkRebuildDto::after_highest_reserved),
      records::field("after_highest_committed", &ReclaimMarkRebuildDto::after_highest_committed),
      records::field("after_live_committed", &ReclaimMarkRebuildDto::after_live_committed),
      records::field("observed_highest", &ReclaimMarkRebuildDto::observed_highest),
      records::field("observed_count", &ReclaimMarkRebuildDto::observed_count));
};

// The reply of `restore_backup_generation`.
struct RestoreOutcomeDto {
  std::string restored_path;
  double entries_restored = 0.0;
  std::string notebook_id;
  bool encrypted = false;
  static constexpr auto kRecord = records::record<RestoreOutcomeDto>(
      "RestoreOutcomeDto", records::field("restored_path", &RestoreOutcomeDto::restored_path),
      records::field("entries_restored", &RestoreOutcomeDto::entries_restored),
      records::field("notebook_id", &RestoreOutcomeDto::notebook_id),
      records::field("encrypted", &RestoreOutcomeDto::encrypted));
};

}  // namespace qm
