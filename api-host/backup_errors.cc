/*
 * Turns a service error into the failure record the commands answer with, by looking up its
 * variant in a fixed table of step words. svc_error_text asks step_of for the word and adds the
 * error's own display text. The table is constant and nothing else is shared, so calls need no
 * order.
 */
#include "api-host/backup_errors.h"

#include <string>
#include <string_view>

#include "svc-file/errors/backup.h"
#include "svc-file/errors/destination.h"
#include "svc-file/errors/encryption.h"
#include "svc-file/errors/rollback.h"

namespace qm::backup_dispatch {
namespace backup_errors_detail {

// A test for one error variant, paired with the step word reported when it matches.
struct StepRule {
  bool (*catches)(const SvcFileError&);
  std::string_view step;
};

// Gives each variant a plain function whose address fits StepRule::catches, so the table can be
// built at compile time.
template <svc_error::Variant V>
bool is(const SvcFileError& error) {
  return error.is<V>();
}

template <svc_error::Variant V>
constexpr StepRule step(std::string_view word) {
  return {&is<V>, word};
}

using namespace svc_error;

// Several variants may share a word: a missing and an invalid credential both answer
// "credential_missing". A new variant needs a row here, or it is reported as "write".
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
  // The first matching row wins. BackupGenerationIdInvalid, for example, passes the rows above it
  // and stops at "generation_not_found".
  for (const StepRule& rule : kSteps) {
    if (rule.catches(error)) return rule.step;
  }
  return "write";
}

}  // namespace backup_errors_detail

records::BackupCommandError svc_error_text(const SvcFileError& error) {
  // The word is copied into a string of its own, so the record does not depend on the table's
  // view.
  return {std::string(backup_errors_detail::step_of(error)), error.display(), std::nullopt};
}

}  // namespace qm::backup_dispatch
