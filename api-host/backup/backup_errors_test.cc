// Every service error a backup or destination command can meet, with the
// step it is answered under; the message is always the error's own text and
// the locked reason always null. A failed backup run's event names its step
// with the same words.
#include "api-host/backup/backup_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "svc-file/errors/notebook.h"
#include "svc-file/errors/rollback.h"

namespace qm::backup_errors_test {

using namespace svc_error;

// One row of the table: an error and the word its step must be written as. The step is kept as
// text, not as a `BackupErrorStep`, so a changed word fails the tests even when the enum value is
// still right. The view points at a string literal, so it stays valid however the row is copied.
struct StepCase {
  SvcFileError error;
  std::string_view step;
};

// Both tests below walk this table, so a new row is checked against the command's reply and
// against the run's event at once. Rows that share a step stand together for reading only; no
// check depends on their order.
std::vector<StepCase> step_cases() {
  // The vector copies its rows out of the braced list, so a `SvcFileError` has to be copyable for
  // this table to build.
  return {
      {PreMigrationBackupFailed{"copy", "disk full", std::nullopt, std::nullopt}, "snapshot"},
      {RollbackFileEraseFailed{3, "busy"}, "rollback_file_erase"},
      {DestinationUnavailable{"timeout"}, "destination_unavailable"},
      {DestinationMarkerMalformed{"not JSON"}, "destination_unavailable"},
      {DestinationObjectTooLarge{3, 2}, "object_too_large"},
      {DestinationInsufficientSpace{3, 2}, "destination_space"},
      {DestinationLeaseHeld{"run-1", 5}, "concurrent_run"},
      {BackupCredentialInvalid{"the access key ID is empty"}, "credential_missing"},
      {BackupCredentialMissing{}, "credential_missing"},
      {BackupRegistryUnreadable{RegistryFault::FutureSchema}, "destination_registry_unreadable"},
      {BackupRegistryEntryInvalid{"the destination needs a name"}, "destination_not_configured"},
      {BackupRegistryFull{64}, "destination_not_configured"},
      {BackupDestinationNotRegistered{}, "destination_not_configured"},
      {BackupSourceIntegrity{"bad page"}, "source_integrity"},
      {BackupGateFailed{"check", "no"}, "gate"},
      {BackupVerifyNoRoom{"/work", 10, 0, "no room"}, "gate"},
      {BackupStoredUnchecked{"g", "no room"}, "gate"},
      {BackupManifestMissing{}, "no_backup"},
      {BackupManifestUnsupported{9, 1}, "no_backup"},
      {RestoreTargetNotEmpty{}, "restore_target_not_empty"},
      {BackupEncryptionWrongKey{}, "wrong_passphrase"},
      {BackupEncryptionObjectCorrupt{"k"}, "backup_damaged"},
      {BackupEncryptionObjectMalformed{"k", 1, 35}, "backup_damaged"},
      {BackupEncryptionDeclarationInvalid{"bad"}, "encryption_state_mismatch"},
      {BackupEncryptionAlreadyEstablished{}, "encryption_state_mismatch"},
      {BackupEncryptionDestinationNotEmpty{}, "encryption_state_mismatch"},
      {BackupEncryptionUnportableParameters{70000, 65536}, "encryption_state_mismatch"},
      {BackupEncryptionStateMismatch{"not encrypted", "encrypted"}, "encryption_state_mismatch"},
      {BackupEncryptionLegacyReplica{}, "encryption_state_mismatch"},
      {BackupDestinationFormatRetired{1, 2}, "destination_format_retired"},
      {BackupDestinationInsideNotebook{}, "destination_inside_notebook"},
      {BackupGenerationUnreadable{"g", "torn"}, "generation_unreadable"},
      {BackupGenerationIdInvalid{"not a generation id"}, "generation_not_found"},
      {BackupGenerationNotFound{"g"}, "generation_not_found"},
      {BackupLastGeneration{"g"}, "last_generation"},
      // Everything else is "write".
      {DestinationKeyInvalid{"key is empty"}, "write"},
      {DestinationObjectMissing{"k"}, "write"},
      {BackupIo{"write", "no space"}, "write"},
      {BackupKeyStoreChanged{"a", "b"}, "write"},
      {BackupKeyStorePolicyInvalid{"x"}, "write"},
      {BackupKeyWitnessDamaged{"d", "no backend"}, "write"},
      {BackupReclaimWatermarkInvalid{"bad"}, "write"},
      {BackupReclaimWatermarkRegressed{2, 2, 1, 1}, "write"},
      {BackupReclaimListingIncomplete{1, 2, 1, 2}, "write"},
      {NotebookFormatTooNew{"9", "1"}, "write"},
  };
}

// Walks the table through `svc_error_text` and checks the three parts of each answer separately,
// so one wrong row reports which part differs and the loop goes on to the next.
TEST(SvcErrorText, EachVariantAnswersItsStepAndItsDisplayText) {
  for (const auto& c : step_cases()) {
    const BackupCommandError answer = backup_dispatch::svc_error_text(c.error);
    EXPECT_EQ(step_word(answer.step), c.step) << c.error.name();
    // Compared with the error's own text, not a literal: this proves the conversion passes the
    // text on unchanged, whatever its wording.
    EXPECT_EQ(answer.message, c.error.display()) << c.error.name();
    EXPECT_EQ(answer.locked_reason, std::nullopt) << c.error.name();
  }
  // The loop takes both sides from `display()`, so it would still pass if that text changed. This
  // one literal pins a whole sentence, including the fault's name, `FutureSchema`, at its end.
  EXPECT_EQ(backup_dispatch::svc_error_text(BackupRegistryUnreadable{RegistryFault::FutureSchema})
                .message,
            "the backup destination registry could not be read: FutureSchema");
}

// The run's own word for a variant it singles out is the reply's; every
// other is its "write".
TEST(SvcErrorText, TheBackupRunsFailureEventNamesTheRepliesStep) {
  for (const auto& c : step_cases()) {
    const std::string_view audit = backup_run::audit_step_word(c.error);
    // Two words pass for each row. For a row whose step is "gate", both "gate" and "write" are
    // accepted, while "no_backup" fails; for a row whose step is already "write", nothing else
    // passes. The streamed text is needed because `EXPECT_TRUE` alone would not show which word
    // the run gave.
    EXPECT_TRUE(audit == c.step || audit == "write") << c.error.name() << ": " << audit;
  }
}

}  // namespace qm::backup_errors_test
