#include "errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "svc-file/errors/archive.h"
#include "svc-file/errors/attachment.h"
#include "svc-file/errors/blob.h"
#include "svc-file/errors/catalog.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/form_answers.h"
#include "svc-file/errors/group.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/errors/notebook.h"
#include "svc-file/errors/rollback.h"
#include "svc-file/errors/selection.h"
#include "svc-file/errors/settings.h"

namespace qm {
namespace {

struct DisplayCase {
  SvcFileError error;
  std::string text;
};

// Every variant but ParentKindViolation (see below), in declared order.
TEST(SvcFileError, EveryVariantHasItsDisplayText) {
  const DisplayCase cases[] = {
      {svc_error::InvalidBlobHash{}, "invalid blob hash format"},
      {svc_error::BlobMissingOnDisk{"hash-1"}, "blob with hash 'hash-1' not found on disk"},
      {svc_error::BlobIo{"hash-2", IoError::from_errno(ENOENT)},
       "blob io error for hash 'hash-2': No such file or directory (os error 2)"},
      {svc_error::BlobSizeMismatch{"hash-4", 1005u, 1006u},
       "blob size mismatch for hash 'hash-4': stored 1005, supplied 1006"},
      {svc_error::BlobRefcountUnderflow{"hash-7"}, "blob refcount underflow for hash 'hash-7'"},
      {svc_error::NotebookFormatTooNew{"found-8", "supported-9"},
       "notebook bundle uses a future format version: found found-8, supported supported-9"},
      {svc_error::NotebookFormatInvalid{"reason-10"}, "notebook bundle is invalid: reason-10"},
      {svc_error::NotebookPathRejected{"reason_11"}, "notebook bundle path rejected: reason_11"},
      {svc_error::NotebookIo{"op_12", IoError::from_errno(ENOENT)},
       "notebook io error during op_12: No such file or directory (os error 2)"},
      {svc_error::NotebookLocked{std::nullopt}, "notebook bundle is locked by another process"},
      {svc_error::InvalidAttachmentName{"reason_15"}, "invalid attachment name: reason_15"},
      {svc_error::AttachmentIo{"op_16", IoError::from_errno(ENOENT)},
       "attachment io error during op_16: No such file or directory (os error 2)"},
      {svc_error::SelectionFutureSchema{1018u, 1019u},
       "selection state schema_version 1018 is newer than max known 1019"},
      {svc_error::SelectionIo{"op_20", IoError::from_errno(ENOENT)},
       "selection state io error during op_20: No such file or directory (os error 2)"},
      {svc_error::SelectionMalformed{"reason_22"}, "selection state malformed: reason_22"},
      {svc_error::FormAnswersIo{"op_23", IoError::from_errno(ENOENT)},
       "form answers io error during op_23"},
      {svc_error::FormAnswersRefused{"reason_25"}, "form answers refused: reason_25"},
      {svc_error::SettingsFutureSchema{1026u, 1027u},
       "settings schema_version 1026 is newer than max known 1027"},
      {svc_error::SettingsMalformed{"reason-28"}, "settings malformed: reason-28"},
      {svc_error::SettingsIo{"op_29", IoError::from_errno(ENOENT)},
       "settings io error during op_29: No such file or directory (os error 2)"},
      {svc_error::CatalogFutureSchema{1031u, 1032u},
       "notebook catalog schema_version 1031 is newer than max known 1032"},
      {svc_error::CatalogMalformed{"reason-33"}, "notebook catalog malformed: reason-33"},
      {svc_error::CatalogIo{"op_34", IoError::from_errno(ENOENT)},
       "notebook catalog io error during op_34: No such file or directory (os error 2)"},
      {svc_error::Sqlite{"near \"users\": syntax error"},
       "sqlite error: near \"users\": syntax error"},
      {svc_error::SchemaTooNew{1036u},
       "notebook schema_version 1036 is newer than this build supports"},
      {svc_error::MigrationFailed{"near \"users\": syntax error"},
       "migration failed: near \"users\": syntax error"},
      {svc_error::NodeNotFound{"id-37"}, "node not found: id-37"},
      {svc_error::NodeNotTemplatable{"kind-38"},
       "node kind kind-38 is not templatable (only pages can be templates)"},
      {svc_error::CannotCloneNotebook{}, "cannot clone the root notebook"},
      {svc_error::CloneDepthExceeded{1039u},
       "clone subtree exceeds max hierarchy depth at relative depth 1039"},
      {svc_error::ReadOnlyBundle{},
       "notebook bundle is open in read-only mode (forward-compat drift)"},
      {svc_error::PositionCollisionUnresolvable{"parent_id-40", 1041u},
       "fractional-index position collision unresolvable after 1041 retries under parent "
       "parent_id-40"},
      {svc_error::InvalidPosition{"reason-42"}, "invalid position: reason-42"},
      {svc_error::ConstraintViolation{-43, "message-44"},
       "sqlite constraint violation (extended_code=-43): message-44"},
      {svc_error::CannotArchiveNotebook{}, "cannot archive the root notebook"},
      {svc_error::AlreadyArchived{"id-45"}, "already archived: id-45"},
      {svc_error::NotArchived{"id-46"}, "not archived: id-46"},
      {svc_error::ScopeContainsArchived{"id-47"},
       "archive scope contains an already-archived node: id-47"},
      {svc_error::UnknownCanvasKind{"kind-48"}, "unknown canvas kind: kind-48"},
      {svc_error::UnknownInstanceKind{"kind-49"}, "unknown instance kind: kind-49"},
      {svc_error::InstanceNotFound{"id-50"}, "canvas instance not found: id-50"},
      {svc_error::InvalidLifecycle{"reason-51"}, "invalid lifecycle transition: reason-51"},
      {svc_error::InstanceSourceMissing{"hash-52"}, "instance source blob not found: hash-52"},
      {svc_error::GroupNotFound{"id-53"}, "group not found: id-53"},
      {svc_error::GroupCrossPage{"reason_54"}, "group integrity violation: reason_54"},
      {svc_error::GroupCycle{}, "group nesting would form a cycle"},
      {svc_error::GroupDepthExceeded{1055u}, "group nesting exceeds max depth at 1055"},
      {svc_error::NodeIsArchived{"id-56"}, "node is in an archived subtree (immutable): id-56"},
      {svc_error::ArchiveIo{"reason-57"}, "archive io error: reason-57"},
      {svc_error::ArchiveCorrupt{"reason-58"}, "archive corrupt: reason-58"},
      {svc_error::ArchiveFormatTooNew{1059u, 1060u},
       "archive format_version 1059 is newer than supported 1060"},
      {svc_error::PreMigrationBackupFailed{"stage_61", "reason-62", std::nullopt, std::nullopt},
       "pre-migration rollback copy failed (stage_61): reason-62"},
      {svc_error::RollbackFileEraseFailed{1065u, "reason-66"},
       "the rollback copy for schema v1065 could not be erased: reason-66"},
      {svc_error::DestinationKeyInvalid{"reason_67"}, "invalid backup object key: reason_67"},
      {svc_error::DestinationUnavailable{"reason-68"},
       "backup destination is unavailable: reason-68"},
      {svc_error::DestinationObjectMissing{"key-69"},
       "backup object 'key-69' is missing from the destination"},
      {svc_error::DestinationObjectTooLarge{1070u, 1071u},
       "notebook is too large to back up (1070 bytes, limit 1071)"},
      {svc_error::DestinationInsufficientSpace{1072u, 1073u},
       "not enough free space at the backup destination: need 1072 bytes, 1073 available"},
      {svc_error::DestinationLeaseHeld{"holder_run_id-74", 1075u},
       "another backup is already running against this destination (run holder_run_id-74, 1075s "
       "ago)"},
      {svc_error::DestinationMarkerMalformed{"reason-76"},
       "backup destination marker is unreadable: reason-76"},
      {svc_error::BackupCredentialInvalid{"reason_77"}, "backup credential is unusable: reason_77"},
      {svc_error::BackupRegistryUnreadable{RegistryFault::Malformed},
       "the backup destination registry could not be read: Malformed"},
      {svc_error::BackupRegistryEntryInvalid{"reason_79"},
       "the backup destination could not be registered: reason_79"},
      {svc_error::BackupRegistryFull{1080u},
       "the backup destination registry is full (1080 destinations)"},
      {svc_error::BackupCredentialMissing{},
       "the key store returned no entry for that destination id"},
      {svc_error::BackupDestinationNotRegistered{},
       "the destination registry holds no entry with that id"},
      {svc_error::BackupIo{"step_81", "reason-82"}, "backup failed during step_81: reason-82"},
      {svc_error::BackupSourceIntegrity{"reason-83"},
       "this notebook failed its integrity check and was not backed up: reason-83"},
      {svc_error::BackupGateFailed{"step_84", "reason-85"},
       "backup could not be verified after writing (step_84): reason-85"},
      {svc_error::BackupManifestMissing{},
       "no generation at that destination carries a complete manifest"},
      {svc_error::BackupManifestUnsupported{1086u, 1087u},
       "backup manifest format 1086 is newer than this build supports (1087)"},
      {svc_error::RestoreTargetNotEmpty{}, "restore target directory is not empty"},
      {svc_error::BackupEncryptionWrongKey{}, "key unwrap failed with the supplied passphrase"},
      {svc_error::BackupEncryptionObjectCorrupt{"key-88"},
       "backup object 'key-88' is damaged and failed its authentication check"},
      {svc_error::BackupEncryptionObjectMalformed{"key-89", 1090u, 1091u},
       "backup object 'key-89' is truncated (1090 bytes, minimum 1091)"},
      {svc_error::BackupEncryptionDeclarationInvalid{"reason-92"},
       "backup destination encryption declaration is unreadable: reason-92"},
      {svc_error::BackupDestinationFormatRetired{1093u, 1094u},
       "this backup destination uses format v1093, which this version of Quillmark no longer reads "
       "(it reads v1094 and newer)"},
      {svc_error::BackupDestinationInsideNotebook{},
       "a backup destination cannot be inside a notebook folder"},
      {svc_error::BackupEncryptionAlreadyEstablished{},
       "this destination is already encrypted; its key cannot be replaced"},
      {svc_error::BackupEncryptionDestinationNotEmpty{},
       "the destination manifest set is non-empty, so its encryption declaration is fixed"},
      {svc_error::BackupEncryptionUnportableParameters{1095u, 1096u},
       "key-derivation memory cost 1095 KiB exceeds the portability floor 1096 KiB; a backup made "
       "with it may not be recoverable on another machine"},
      {svc_error::BackupEncryptionStateMismatch{"destination_state_97", "expected_98"},
       "this destination is destination_state_97 and the operation expected it to be expected_98"},
      {svc_error::BackupEncryptionLegacyReplica{},
       "this destination is encrypted and also holds a pre-generation backup whose object names "
       "are unencrypted; refusing rather than risk removing it"},
      {svc_error::BackupKeyStoreChanged{"expected-99", "answering-100"},
       "the passphrase store changed: expected 'expected-99', but 'answering-100' answered"},
      {svc_error::BackupKeyStorePolicyInvalid{"value-101"},
       "the passphrase-store override value 'value-101' is not recognised"},
      {svc_error::BackupKeyWitnessDamaged{"destination_id-102", "reason_103"},
       "the backup key witness for destination 'destination_id-102' is damaged: reason_103; "
       "refusing rather than skipping the passphrase-store substitution check"},
      {svc_error::BackupGenerationUnreadable{"generation_id-104", "reason-105"},
       "backup generation 'generation_id-104' cannot be read: reason-105"},
      {svc_error::BackupGenerationIdInvalid{"reason_106"},
       "backup generation identifier is invalid: reason_106"},
      {svc_error::BackupGenerationNotFound{"generation_id-107"},
       "this destination holds no complete backup generation 'generation_id-107'"},
      {svc_error::BackupLastGeneration{"generation_id-108"},
       "'generation_id-108' is the only backup of this notebook at this destination and cannot be "
       "deleted"},
      {svc_error::BackupReclaimWatermarkInvalid{"reason-109"},
       "the backup reclaim watermark cannot be read: reason-109"},
      {svc_error::BackupReclaimWatermarkRegressed{1110u, 1111u, 1112u, 1113u},
       "refusing to lower the backup reclaim watermark: stored 1110/1111, attempted 1112/1113"},
      {svc_error::BackupReclaimListingIncomplete{1114u, 1115u, 1116u, 1117u},
       "orphan reclaim refused: the destination listing is incomplete — it shows 1116 "
       "generation(s) with a highest ordinal of 1114, but 1117 are live and 1115 is the highest "
       "committed"},
  };
  std::set<std::string_view> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text) << c.error.name();
    seen.insert(c.error.name());
  }
  seen.insert(SvcFileError(svc_error::ParentKindViolation{}).name());
  EXPECT_EQ(seen.size(), 94u);
}

TEST(SvcFileError, EdgeCasesOfTheDisplayTexts) {
  const DisplayCase cases[] = {
      // A blob error raised before the hash is known.
      {svc_error::BlobIo{"", IoError::from_errno(EACCES)},
       "blob io error for hash '': Permission denied (os error 13)"},
      {svc_error::NotebookLocked{4242u}, "notebook bundle is locked by another process"},
      {svc_error::NotebookLocked{std::nullopt}, "notebook bundle is locked by another process"},
      {svc_error::FormAnswersIo{"create_answers_dir", IoError::from_errno(ENOSPC)},
       "form answers io error during create_answers_dir"},
      {svc_error::ParentKindViolation{"page", std::nullopt},
       "parent kind violation: kind \"page\" under parent_kind None"},
      {svc_error::ParentKindViolation{"page", "notebook"},
       "parent kind violation: kind \"page\" under parent_kind Some(\"notebook\")"},
      {svc_error::ParentKindViolation{"a\"b\\c\n", std::nullopt},
       "parent kind violation: kind \"a\\\"b\\\\c\\n\" under parent_kind None"},
      {svc_error::BackupReclaimListingIncomplete{7, 9, 3, 5},
       "orphan reclaim refused: the destination listing is incomplete \u2014 it shows 3 "
       "generation(s) with a highest ordinal of 7, but 5 are live and 9 is the highest committed"},
      {svc_error::BackupRegistryUnreadable{RegistryFault::FutureSchema},
       "the backup destination registry could not be read: FutureSchema"},
      {svc_error::DestinationLeaseHeld{"run-1", 42},
       "another backup is already running against this destination (run run-1, 42s ago)"},
      {svc_error::PositionCollisionUnresolvable{"p-1", 3},
       "fractional-index position collision unresolvable after 3 retries under parent p-1"},
      {svc_error::ConstraintViolation{1555, "sketch satellite already seeded for this instance"},
       "sqlite constraint violation (extended_code=1555): sketch satellite already seeded for this "
       "instance"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.name();
}

TEST(SvcFileError, DebugFormFollowsTheDeclaredFieldOrder) {
  const DisplayCase cases[] = {
      {svc_error::InvalidBlobHash{}, "InvalidBlobHash"},
      {svc_error::Sqlite{"disk I/O error"}, "Sqlite(\"disk I/O error\")"},
      {svc_error::PreMigrationBackupFailed{"preflight", "low \"space\"", 10u, std::nullopt},
       "PreMigrationBackupFailed { stage: \"preflight\", reason: \"low \\\"space\\\"\", "
       "required_bytes: Some(10), available_bytes: None }"},
      {svc_error::NotebookIo{"read_manifest", IoError::from_errno(ENOENT)},
       "NotebookIo { op: \"read_manifest\", source: Os { code: 2, kind: NotFound, message: \"No "
       "such file or directory\" } }"},
      {svc_error::BackupRegistryUnreadable{RegistryFault::Io},
       "BackupRegistryUnreadable { fault: Io }"},
      {svc_error::ConstraintViolation{-3, "m"},
       "ConstraintViolation { extended_code: -3, message: \"m\" }"},
      {svc_error::MigrationFailed{"step 3"}, "MigrationFailed(\"step 3\")"},
      {svc_error::NotebookLocked{4242u}, "NotebookLocked { holder_pid: Some(4242) }"},
      {svc_error::ParentKindViolation{"page", "notebook"},
       "ParentKindViolation { kind: \"page\", parent_kind: Some(\"notebook\") }"},
      // Declared order, not the order of the display text.
      {svc_error::BackupReclaimListingIncomplete{7, 9, 3, 5},
       "BackupReclaimListingIncomplete { highest_seen: 7, highest_committed: 9, seen_count: 3, "
       "live_committed: 5 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.text) << c.error.name();
}

TEST(SvcFileError, NamesFollowTheVariants) {
  EXPECT_EQ(SvcFileError(svc_error::InvalidBlobHash{}).name(), "InvalidBlobHash");
  EXPECT_EQ(SvcFileError(svc_error::BackupReclaimListingIncomplete{}).name(),
            "BackupReclaimListingIncomplete");
  EXPECT_TRUE(SvcFileError(svc_error::ReadOnlyBundle{}).is<svc_error::ReadOnlyBundle>());
}

TEST(SvcFileError, GetAnswersTheHeldVariantOnly) {
  const SvcFileError error = svc_error::BlobSizeMismatch{"hash-1", 5u, 6u};
  const SvcFileError copy = error;  // a copy holds its own fields
  for (const SvcFileError* e : {&error, &copy}) {
    const auto* held = e->get<svc_error::BlobSizeMismatch>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->hash, "hash-1");
    EXPECT_EQ(held->stored, 5u);
    EXPECT_EQ(held->supplied, 6u);
    EXPECT_EQ(e->get<svc_error::BlobRefcountUnderflow>(), nullptr);
    EXPECT_FALSE(e->is<svc_error::BlobIo>());
  }
  EXPECT_NE(copy.get<svc_error::BlobSizeMismatch>(), error.get<svc_error::BlobSizeMismatch>());
}

// Assignment drops the held value and takes the other's, of whatever type.
TEST(SvcFileError, AssignmentReplacesTheHeldVariant) {
  SvcFileError error = svc_error::NodeNotFound{"id-1"};
  const SvcFileError other = svc_error::BlobMissingOnDisk{"hash-1"};
  error = other;
  ASSERT_TRUE(error.is<svc_error::BlobMissingOnDisk>());
  EXPECT_EQ(error.get<svc_error::BlobMissingOnDisk>()->hash, "hash-1");
  EXPECT_EQ(other.display(), "blob with hash 'hash-1' not found on disk");

  SvcFileError moved = svc_error::GroupCycle{};
  error = std::move(moved);
  EXPECT_TRUE(error.is<svc_error::GroupCycle>());
  EXPECT_EQ(error.display(), "group nesting would form a cycle");
  error = std::as_const(error);  // self-assignment keeps the value
  EXPECT_EQ(error.debug(), "GroupCycle");
}

}  // namespace
}  // namespace qm
