/*
 * Turns engine and settings errors into the one error shape the backup commands answer with: a
 * step, a message and an optional locked reason. An engine error has its step looked up in a table
 * of variants and keeps its own display text, while refusals decided by the handlers themselves
 * bring both step and sentence. Only the error for a locked destination fills in the reason. The
 * code keeps no mutable state, so its functions can be called in any order.
 */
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

// The errors a rule catches, and the step they answer.
struct StepRule {
  // A plain function pointer, with no captured state, lets the whole table be built at compile
  // time.
  bool (*catches)(const SvcFileError&);
  BackupErrorStep step;
};

// Every error of variant V answers `at`.
template <svc_error::Variant V>
constexpr StepRule step(BackupErrorStep at) {
  // The variant is fixed as a template argument, so each row points at its own instantiation of
  // the test.
  return {&command_failure::is_variant<V>, at};
}

using namespace svc_error;

// Several variants may share a step: DestinationUnavailable and DestinationMarkerMalformed both
// answer destination_unavailable, and only the message still tells them apart. Each variant has
// one row, so the order of rows does not affect the answer. A new variant without a row still
// compiles and answers write, so add its row here when callers must tell it apart.
constexpr StepRule kStepRules[] = {
    step<PreMigrationBackupFailed>(BackupErrorStep::snapshot),
    step<RollbackFileEraseFailed>(BackupErrorStep::rollback_file_erase),
    step<DestinationUnavailable>(BackupErrorStep::destination_unavailable),
    step<DestinationMarkerMalformed>(BackupErrorStep::destination_unavailable),
    step<DestinationPairingNotRecorded>(BackupErrorStep::destination_unavailable),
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
    step<BackupVerifyNoRoom>(BackupErrorStep::gate),
    step<BackupStoredUnchecked>(BackupErrorStep::gate),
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

// The step of the first rule that catches `error`; "write" for every other.
BackupErrorStep step_of(const SvcFileError& error) {
  for (const StepRule& rule : kStepRules) {
    if (rule.catches(error)) return rule.step;
  }
  return BackupErrorStep::write;
}

}  // namespace backup_errors_detail

// For example, DestinationLeaseHeld becomes step concurrent_run with that error's display text.
// The reason stays empty even when the step concerns encryption, such as wrong_passphrase.
BackupCommandError svc_error_text(const SvcFileError& error) {
  return {backup_errors_detail::step_of(error), error.display(), std::nullopt};
}

// For refusals with no engine error behind them, such as "no active notebook"; the step is taken
// as given and the table is not consulted.
BackupCommandError failure(BackupErrorStep step, std::string message) {
  return {step, std::move(message), std::nullopt};
}

std::expected<std::filesystem::path, BackupCommandError> require_app_data(
    const AppDataFolder& app_data) {
  // The caller gets its own copy of the path. The staleness handler asks for it first, so a
  // missing folder is answered before the notebook's mutex is taken.
  if (app_data.path) return *app_data.path;
  // The shell keeps no reason beside a missing folder: the one it can give
  // is that the path is unknown.
  return std::unexpected(
      failure(BackupErrorStep::write, "app data directory unavailable: unknown path"));
}

}  // namespace qm::backup_dispatch

namespace qm::encryption_dispatch {

// The reason's numeric value is the index into the sentences, so their order must follow the
// enum's values: value 2 picks the sentence about the switched-off store. A reason added to the
// enum needs its sentence at the matching place and a larger array size.
BackupCommandError destination_locked_error(DestinationLockedReason reason) {
  static constexpr std::array<std::string_view, 4> kSentences{
      "this destination is encrypted and no key is available on this computer yet",
      "this destination is encrypted and this computer's credential store could not be "
      "reached, so the saved passphrase cannot be read",
      "this destination is encrypted and the saved-passphrase store is switched off, so the "
      "passphrase must be entered",
      "this destination is encrypted and the saved passphrase no longer opens it, so it has "
      "been discarded",
  };
  // The reason travels beside the sentence, so a caller can branch on it without parsing the text.
  return {BackupErrorStep::destination_locked,
          std::string(kSentences[static_cast<std::size_t>(reason)]), reason};
}

}  // namespace qm::encryption_dispatch
