#include "api-host/backup/backup_errors.h"

#include <array>
#include <string>
#include <utility>
#include <string_view>

#include "svc-file/errors/backup.h"
#include "svc-file/errors/destination.h"
#include "svc-file/errors/encryption.h"
#include "svc-file/errors/rollback.h"

namespace qm::backup_dispatch {
namespace backup_errors_detail {

struct StepRule {
  bool (*catches)(const SvcFileError&);
  std::string_view step;
};

template <svc_error::Variant V>
bool is(const SvcFileError& error) {
  return error.is<V>();
}

template <svc_error::Variant V>
constexpr StepRule step(std::string_view word) {
  return {&is<V>, word};
}

using namespace svc_error;

constexpr StepRule kSteps[] = {
    step<PreMigrationBackupFailed>("snapshot"),
    step<RollbackFileEraseFailed>("rollback_file_erase"),
    step<DestinationUnavailable>("destination_unavailable"),
    step<DestinationMarkerMalformed>("destination_unavailable"),
    step<DestinationObjectTooLarge>("object_too_large"),
    step<DestinationInsufficientSpace>("destination_space"),
    step<DestinationLeaseHeld>("concurrent_run"),
    step<BackupCredentialInvalid>("credential_missing"),
    step<BackupCredentialMissing>("credential_missing"),
    step<BackupRegistryUnreadable>("destination_registry_unreadable"),
    step<BackupRegistryEntryInvalid>("destination_not_configured"),
    step<BackupRegistryFull>("destination_not_configured"),
    step<BackupDestinationNotRegistered>("destination_not_configured"),
    step<BackupSourceIntegrity>("source_integrity"),
    step<BackupGateFailed>("gate"),
    step<BackupManifestMissing>("no_backup"),
    step<BackupManifestUnsupported>("no_backup"),
    step<RestoreTargetNotEmpty>("restore_target_not_empty"),
    step<BackupEncryptionWrongKey>("wrong_passphrase"),
    step<BackupEncryptionObjectCorrupt>("backup_damaged"),
    step<BackupEncryptionObjectMalformed>("backup_damaged"),
    step<BackupEncryptionDeclarationInvalid>("encryption_state_mismatch"),
    step<BackupEncryptionAlreadyEstablished>("encryption_state_mismatch"),
    step<BackupEncryptionDestinationNotEmpty>("encryption_state_mismatch"),
    step<BackupEncryptionUnportableParameters>("encryption_state_mismatch"),
    step<BackupEncryptionStateMismatch>("encryption_state_mismatch"),
    step<BackupEncryptionLegacyReplica>("encryption_state_mismatch"),
    step<BackupDestinationFormatRetired>("destination_format_retired"),
    step<BackupDestinationInsideNotebook>("destination_inside_notebook"),
    step<BackupGenerationUnreadable>("generation_unreadable"),
    step<BackupGenerationIdInvalid>("generation_not_found"),
    step<BackupGenerationNotFound>("generation_not_found"),
    step<BackupLastGeneration>("last_generation"),
};

std::string_view step_of(const SvcFileError& error) {
  for (const StepRule& rule : kSteps) {
    if (rule.catches(error)) return rule.step;
  }
  return "write";
}

}  // namespace backup_errors_detail

records::BackupCommandError svc_error_text(const SvcFileError& error) {
  return {std::string(backup_errors_detail::step_of(error)), error.display(), std::nullopt};
}

records::BackupCommandError failure(BackupErrorStep step, std::string message) {
  return {std::string(step_word(step)), std::move(message), std::nullopt};
}

std::expected<std::filesystem::path, records::BackupCommandError> require_app_data(
    const AppDataFolder& app_data) {
  if (app_data.path) return *app_data.path;
  // The shell keeps no reason beside a missing folder: the one it can give
  // is that the path is unknown.
  return std::unexpected(
      failure(BackupErrorStep::write, "app data directory unavailable: unknown path"));
}

}  // namespace qm::backup_dispatch

namespace qm::encryption_dispatch {

records::BackupCommandError destination_locked_error(DestinationLockedReason reason) {
  static constexpr std::array<std::string_view, 4> kSentences{
      "this destination is encrypted and no key is available on this computer yet",
      "this destination is encrypted and this computer's credential store could not be "
      "reached, so the saved passphrase cannot be read",
      "this destination is encrypted and the saved-passphrase store is switched off, so the "
      "passphrase must be entered",
      "this destination is encrypted and the saved passphrase no longer opens it, so it has "
      "been discarded",
  };
  const auto at = static_cast<std::size_t>(reason);
  return {"destination_locked", std::string(kSentences[at]),
          std::string(record_words(reason)[at])};
}

}  // namespace qm::encryption_dispatch
