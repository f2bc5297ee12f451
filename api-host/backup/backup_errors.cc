#include "api-host/backup/backup_errors.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "api-host/command_failure.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "svc-file/errors/rollback.h"

namespace qm::backup_dispatch {
namespace backup_errors_detail {

using command_failure::FailureRule;

// Every error of variant V answers `at` with its display text.
template <svc_error::Variant V>
constexpr FailureRule step(BackupErrorStep at) {
  return command_failure::when<V>(step_word(at), command_failure::display_text());
}

using namespace svc_error;

constexpr FailureRule kStepRules[] = {
    step<PreMigrationBackupFailed>(BackupErrorStep::snapshot),
    step<RollbackFileEraseFailed>(BackupErrorStep::rollback_file_erase),
    step<DestinationUnavailable>(BackupErrorStep::destination_unavailable),
    step<DestinationMarkerMalformed>(BackupErrorStep::destination_unavailable),
    step<DestinationObjectTooLarge>(BackupErrorStep::object_too_large),
    step<DestinationInsufficientSpace>(BackupErrorStep::destination_space),
    step<DestinationLeaseHeld>(BackupErrorStep::concurrent_run),
    step<BackupCredentialInvalid>(BackupErrorStep::credential_missing),
    step<BackupCredentialMissing>(BackupErrorStep::credential_missing),
    step<BackupRegistryUnreadable>(BackupErrorStep::destination_registry_unreadable),
    step<BackupRegistryEntryInvalid>(BackupErrorStep::destination_not_configured),
    step<BackupRegistryFull>(BackupErrorStep::destination_not_configured),
    step<BackupDestinationNotRegistered>(BackupErrorStep::destination_not_configured),
    step<BackupSourceIntegrity>(BackupErrorStep::source_integrity),
    step<BackupGateFailed>(BackupErrorStep::gate),
    step<BackupManifestMissing>(BackupErrorStep::no_backup),
    step<BackupManifestUnsupported>(BackupErrorStep::no_backup),
    step<RestoreTargetNotEmpty>(BackupErrorStep::restore_target_not_empty),
    step<BackupEncryptionWrongKey>(BackupErrorStep::wrong_passphrase),
    step<BackupEncryptionObjectCorrupt>(BackupErrorStep::backup_damaged),
    step<BackupEncryptionObjectMalformed>(BackupErrorStep::backup_damaged),
    step<BackupEncryptionDeclarationInvalid>(BackupErrorStep::encryption_state_mismatch),
    step<BackupEncryptionAlreadyEstablished>(BackupErrorStep::encryption_state_mismatch),
    step<BackupEncryptionDestinationNotEmpty>(BackupErrorStep::encryption_state_mismatch),
    step<BackupEncryptionUnportableParameters>(BackupErrorStep::encryption_state_mismatch),
    step<BackupEncryptionStateMismatch>(BackupErrorStep::encryption_state_mismatch),
    step<BackupEncryptionLegacyReplica>(BackupErrorStep::encryption_state_mismatch),
    step<BackupDestinationFormatRetired>(BackupErrorStep::destination_format_retired),
    step<BackupDestinationInsideNotebook>(BackupErrorStep::destination_inside_notebook),
    step<BackupGenerationUnreadable>(BackupErrorStep::generation_unreadable),
    step<BackupGenerationIdInvalid>(BackupErrorStep::generation_not_found),
    step<BackupGenerationNotFound>(BackupErrorStep::generation_not_found),
    step<BackupLastGeneration>(BackupErrorStep::last_generation),
};

constexpr command_failure::FailureTable kSteps{
    kStepRules, {step_word(BackupErrorStep::write), command_failure::display_text()}};

}  // namespace backup_errors_detail

records::BackupCommandError svc_error_text(const SvcFileError& error) {
  command_failure::CommandFailure answer =
      command_failure::describe_failure(error, backup_errors_detail::kSteps);
  return {std::move(answer.reason), std::move(answer.message), std::nullopt};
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
  return {std::string(step_word(BackupErrorStep::destination_locked)),
          std::string(kSentences[at]), std::string(record_words(reason)[at])};
}

}  // namespace qm::encryption_dispatch
