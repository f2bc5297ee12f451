// The word set of the `step` of the failure of every backup-family command
// (BackupCommandError, records/reply.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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

}  // namespace qm
