// The structured failure of the backup, destination and encryption
// commands: which stage or rule failed (`BackupErrorStep`), its message, and
// why a locked destination's key is not at hand. The step and the reason stay
// typed up to the moment the failure is written: its record writes them as
// their words, the object {"step", "message", "locked_reason"} in that order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backup/destination/destination_ref.h"
#include "records/record.h"
#include "records/reply.h"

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

// The failure of a backup-family command.
struct BackupCommandError {
  BackupErrorStep step = BackupErrorStep::write;
  std::string message;
  // With step destination_locked only.
  std::optional<DestinationLockedReason> locked_reason;

  static constexpr auto kRecord = records::record<BackupCommandError>(
      "BackupCommandError", records::field("step", &BackupCommandError::step),
      records::field("message", &BackupCommandError::message),
      records::optional("locked_reason", &BackupCommandError::locked_reason));
};

// The failure body of a backup-family command: its record's JSON text.
inline std::string write_failure(const BackupCommandError& error) {
  return records::write_reply(error);
}

}  // namespace qm
