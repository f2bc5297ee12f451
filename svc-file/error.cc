#include "svc-file/error.h"

#include <array>
#include <variant>

#include "platform/text.h"

namespace qm {

using namespace svc_error;

namespace {

template <class L>
struct VariantOf;
template <class... V>
struct VariantOf<VariantList<V...>> {
  using Type = std::variant<V...>;
};

}  // namespace

struct SvcFileError::Impl {
  VariantOf<AllVariants>::Type v;
};

template <Variant V>
SvcFileError::SvcFileError(V v)
    : impl_(std::make_unique<Impl>(Impl{decltype(Impl::v)(std::in_place_type<V>, std::move(v))})) {}

SvcFileError::SvcFileError(const SvcFileError& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}
SvcFileError::SvcFileError(SvcFileError&& other) noexcept = default;
SvcFileError& SvcFileError::operator=(const SvcFileError& other) {
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}
SvcFileError& SvcFileError::operator=(SvcFileError&& other) noexcept = default;
SvcFileError::~SvcFileError() = default;

std::size_t SvcFileError::index() const { return impl_->v.index(); }

template <Variant V>
const V* SvcFileError::get() const {
  return std::get_if<V>(&impl_->v);
}

// Every variant can be raised and read back; the rest of the program links
// against these.
template SvcFileError::SvcFileError(InvalidBlobHash);
template const InvalidBlobHash* SvcFileError::get<InvalidBlobHash>() const;
template SvcFileError::SvcFileError(BlobMissingOnDisk);
template const BlobMissingOnDisk* SvcFileError::get<BlobMissingOnDisk>() const;
template SvcFileError::SvcFileError(BlobIo);
template const BlobIo* SvcFileError::get<BlobIo>() const;
template SvcFileError::SvcFileError(BlobSizeMismatch);
template const BlobSizeMismatch* SvcFileError::get<BlobSizeMismatch>() const;
template SvcFileError::SvcFileError(BlobRefcountUnderflow);
template const BlobRefcountUnderflow* SvcFileError::get<BlobRefcountUnderflow>() const;
template SvcFileError::SvcFileError(NotebookFormatTooNew);
template const NotebookFormatTooNew* SvcFileError::get<NotebookFormatTooNew>() const;
template SvcFileError::SvcFileError(NotebookFormatInvalid);
template const NotebookFormatInvalid* SvcFileError::get<NotebookFormatInvalid>() const;
template SvcFileError::SvcFileError(NotebookPathRejected);
template const NotebookPathRejected* SvcFileError::get<NotebookPathRejected>() const;
template SvcFileError::SvcFileError(NotebookIo);
template const NotebookIo* SvcFileError::get<NotebookIo>() const;
template SvcFileError::SvcFileError(NotebookLocked);
template const NotebookLocked* SvcFileError::get<NotebookLocked>() const;
template SvcFileError::SvcFileError(InvalidAttachmentName);
template const InvalidAttachmentName* SvcFileError::get<InvalidAttachmentName>() const;
template SvcFileError::SvcFileError(AttachmentIo);
template const AttachmentIo* SvcFileError::get<AttachmentIo>() const;
template SvcFileError::SvcFileError(SelectionFutureSchema);
template const SelectionFutureSchema* SvcFileError::get<SelectionFutureSchema>() const;
template SvcFileError::SvcFileError(SelectionIo);
template const SelectionIo* SvcFileError::get<SelectionIo>() const;
template SvcFileError::SvcFileError(SelectionMalformed);
template const SelectionMalformed* SvcFileError::get<SelectionMalformed>() const;
template SvcFileError::SvcFileError(FormAnswersIo);
template const FormAnswersIo* SvcFileError::get<FormAnswersIo>() const;
template SvcFileError::SvcFileError(FormAnswersRefused);
template const FormAnswersRefused* SvcFileError::get<FormAnswersRefused>() const;
template SvcFileError::SvcFileError(SettingsFutureSchema);
template const SettingsFutureSchema* SvcFileError::get<SettingsFutureSchema>() const;
template SvcFileError::SvcFileError(SettingsMalformed);
template const SettingsMalformed* SvcFileError::get<SettingsMalformed>() const;
template SvcFileError::SvcFileError(SettingsIo);
template const SettingsIo* SvcFileError::get<SettingsIo>() const;
template SvcFileError::SvcFileError(CatalogFutureSchema);
template const CatalogFutureSchema* SvcFileError::get<CatalogFutureSchema>() const;
template SvcFileError::SvcFileError(CatalogMalformed);
template const CatalogMalformed* SvcFileError::get<CatalogMalformed>() const;
template SvcFileError::SvcFileError(CatalogIo);
template const CatalogIo* SvcFileError::get<CatalogIo>() const;
template SvcFileError::SvcFileError(Sqlite);
template const Sqlite* SvcFileError::get<Sqlite>() const;
template SvcFileError::SvcFileError(SchemaTooNew);
template const SchemaTooNew* SvcFileError::get<SchemaTooNew>() const;
template SvcFileError::SvcFileError(MigrationFailed);
template const MigrationFailed* SvcFileError::get<MigrationFailed>() const;
template SvcFileError::SvcFileError(ParentKindViolation);
template const ParentKindViolation* SvcFileError::get<ParentKindViolation>() const;
template SvcFileError::SvcFileError(NodeNotFound);
template const NodeNotFound* SvcFileError::get<NodeNotFound>() const;
template SvcFileError::SvcFileError(NodeNotTemplatable);
template const NodeNotTemplatable* SvcFileError::get<NodeNotTemplatable>() const;
template SvcFileError::SvcFileError(CannotCloneNotebook);
template const CannotCloneNotebook* SvcFileError::get<CannotCloneNotebook>() const;
template SvcFileError::SvcFileError(CloneDepthExceeded);
template const CloneDepthExceeded* SvcFileError::get<CloneDepthExceeded>() const;
template SvcFileError::SvcFileError(ReadOnlyBundle);
template const ReadOnlyBundle* SvcFileError::get<ReadOnlyBundle>() const;
template SvcFileError::SvcFileError(PositionCollisionUnresolvable);
template const PositionCollisionUnresolvable* SvcFileError::get<PositionCollisionUnresolvable>()
    const;
template SvcFileError::SvcFileError(InvalidPosition);
template const InvalidPosition* SvcFileError::get<InvalidPosition>() const;
template SvcFileError::SvcFileError(ConstraintViolation);
template const ConstraintViolation* SvcFileError::get<ConstraintViolation>() const;
template SvcFileError::SvcFileError(CannotArchiveNotebook);
template const CannotArchiveNotebook* SvcFileError::get<CannotArchiveNotebook>() const;
template SvcFileError::SvcFileError(AlreadyArchived);
template const AlreadyArchived* SvcFileError::get<AlreadyArchived>() const;
template SvcFileError::SvcFileError(NotArchived);
template const NotArchived* SvcFileError::get<NotArchived>() const;
template SvcFileError::SvcFileError(ScopeContainsArchived);
template const ScopeContainsArchived* SvcFileError::get<ScopeContainsArchived>() const;
template SvcFileError::SvcFileError(UnknownCanvasKind);
template const UnknownCanvasKind* SvcFileError::get<UnknownCanvasKind>() const;
template SvcFileError::SvcFileError(UnknownInstanceKind);
template const UnknownInstanceKind* SvcFileError::get<UnknownInstanceKind>() const;
template SvcFileError::SvcFileError(InstanceNotFound);
template const InstanceNotFound* SvcFileError::get<InstanceNotFound>() const;
template SvcFileError::SvcFileError(InvalidLifecycle);
template const InvalidLifecycle* SvcFileError::get<InvalidLifecycle>() const;
template SvcFileError::SvcFileError(InstanceSourceMissing);
template const InstanceSourceMissing* SvcFileError::get<InstanceSourceMissing>() const;
template SvcFileError::SvcFileError(GroupNotFound);
template const GroupNotFound* SvcFileError::get<GroupNotFound>() const;
template SvcFileError::SvcFileError(GroupCrossPage);
template const GroupCrossPage* SvcFileError::get<GroupCrossPage>() const;
template SvcFileError::SvcFileError(GroupCycle);
template const GroupCycle* SvcFileError::get<GroupCycle>() const;
template SvcFileError::SvcFileError(GroupDepthExceeded);
template const GroupDepthExceeded* SvcFileError::get<GroupDepthExceeded>() const;
template SvcFileError::SvcFileError(NodeIsArchived);
template const NodeIsArchived* SvcFileError::get<NodeIsArchived>() const;
template SvcFileError::SvcFileError(ArchiveIo);
template const ArchiveIo* SvcFileError::get<ArchiveIo>() const;
template SvcFileError::SvcFileError(ArchiveCorrupt);
template const ArchiveCorrupt* SvcFileError::get<ArchiveCorrupt>() const;
template SvcFileError::SvcFileError(ArchiveFormatTooNew);
template const ArchiveFormatTooNew* SvcFileError::get<ArchiveFormatTooNew>() const;
template SvcFileError::SvcFileError(PreMigrationBackupFailed);
template const PreMigrationBackupFailed* SvcFileError::get<PreMigrationBackupFailed>() const;
template SvcFileError::SvcFileError(RollbackFileEraseFailed);
template const RollbackFileEraseFailed* SvcFileError::get<RollbackFileEraseFailed>() const;
template SvcFileError::SvcFileError(DestinationKeyInvalid);
template const DestinationKeyInvalid* SvcFileError::get<DestinationKeyInvalid>() const;
template SvcFileError::SvcFileError(DestinationUnavailable);
template const DestinationUnavailable* SvcFileError::get<DestinationUnavailable>() const;
template SvcFileError::SvcFileError(DestinationObjectMissing);
template const DestinationObjectMissing* SvcFileError::get<DestinationObjectMissing>() const;
template SvcFileError::SvcFileError(DestinationObjectTooLarge);
template const DestinationObjectTooLarge* SvcFileError::get<DestinationObjectTooLarge>() const;
template SvcFileError::SvcFileError(DestinationInsufficientSpace);
template const DestinationInsufficientSpace* SvcFileError::get<DestinationInsufficientSpace>()
    const;
template SvcFileError::SvcFileError(DestinationLeaseHeld);
template const DestinationLeaseHeld* SvcFileError::get<DestinationLeaseHeld>() const;
template SvcFileError::SvcFileError(DestinationMarkerMalformed);
template const DestinationMarkerMalformed* SvcFileError::get<DestinationMarkerMalformed>() const;
template SvcFileError::SvcFileError(BackupCredentialInvalid);
template const BackupCredentialInvalid* SvcFileError::get<BackupCredentialInvalid>() const;
template SvcFileError::SvcFileError(BackupRegistryUnreadable);
template const BackupRegistryUnreadable* SvcFileError::get<BackupRegistryUnreadable>() const;
template SvcFileError::SvcFileError(BackupRegistryEntryInvalid);
template const BackupRegistryEntryInvalid* SvcFileError::get<BackupRegistryEntryInvalid>() const;
template SvcFileError::SvcFileError(BackupRegistryFull);
template const BackupRegistryFull* SvcFileError::get<BackupRegistryFull>() const;
template SvcFileError::SvcFileError(BackupCredentialMissing);
template const BackupCredentialMissing* SvcFileError::get<BackupCredentialMissing>() const;
template SvcFileError::SvcFileError(BackupDestinationNotRegistered);
template const BackupDestinationNotRegistered* SvcFileError::get<BackupDestinationNotRegistered>()
    const;
template SvcFileError::SvcFileError(BackupIo);
template const BackupIo* SvcFileError::get<BackupIo>() const;
template SvcFileError::SvcFileError(BackupSourceIntegrity);
template const BackupSourceIntegrity* SvcFileError::get<BackupSourceIntegrity>() const;
template SvcFileError::SvcFileError(BackupGateFailed);
template const BackupGateFailed* SvcFileError::get<BackupGateFailed>() const;
template SvcFileError::SvcFileError(BackupManifestMissing);
template const BackupManifestMissing* SvcFileError::get<BackupManifestMissing>() const;
template SvcFileError::SvcFileError(BackupManifestUnsupported);
template const BackupManifestUnsupported* SvcFileError::get<BackupManifestUnsupported>() const;
template SvcFileError::SvcFileError(RestoreTargetNotEmpty);
template const RestoreTargetNotEmpty* SvcFileError::get<RestoreTargetNotEmpty>() const;
template SvcFileError::SvcFileError(BackupEncryptionWrongKey);
template const BackupEncryptionWrongKey* SvcFileError::get<BackupEncryptionWrongKey>() const;
template SvcFileError::SvcFileError(BackupEncryptionObjectCorrupt);
template const BackupEncryptionObjectCorrupt* SvcFileError::get<BackupEncryptionObjectCorrupt>()
    const;
template SvcFileError::SvcFileError(BackupEncryptionObjectMalformed);
template const BackupEncryptionObjectMalformed* SvcFileError::get<BackupEncryptionObjectMalformed>()
    const;
template SvcFileError::SvcFileError(BackupEncryptionDeclarationInvalid);
template const BackupEncryptionDeclarationInvalid*
SvcFileError::get<BackupEncryptionDeclarationInvalid>() const;
template SvcFileError::SvcFileError(BackupDestinationFormatRetired);
template const BackupDestinationFormatRetired* SvcFileError::get<BackupDestinationFormatRetired>()
    const;
template SvcFileError::SvcFileError(BackupDestinationInsideNotebook);
template const BackupDestinationInsideNotebook* SvcFileError::get<BackupDestinationInsideNotebook>()
    const;
template SvcFileError::SvcFileError(BackupEncryptionAlreadyEstablished);
template const BackupEncryptionAlreadyEstablished*
SvcFileError::get<BackupEncryptionAlreadyEstablished>() const;
template SvcFileError::SvcFileError(BackupEncryptionDestinationNotEmpty);
template const BackupEncryptionDestinationNotEmpty*
SvcFileError::get<BackupEncryptionDestinationNotEmpty>() const;
template SvcFileError::SvcFileError(BackupEncryptionUnportableParameters);
template const BackupEncryptionUnportableParameters*
SvcFileError::get<BackupEncryptionUnportableParameters>() const;
template SvcFileError::SvcFileError(BackupEncryptionStateMismatch);
template const BackupEncryptionStateMismatch* SvcFileError::get<BackupEncryptionStateMismatch>()
    const;
template SvcFileError::SvcFileError(BackupEncryptionLegacyReplica);
template const BackupEncryptionLegacyReplica* SvcFileError::get<BackupEncryptionLegacyReplica>()
    const;
template SvcFileError::SvcFileError(BackupKeyStoreChanged);
template const BackupKeyStoreChanged* SvcFileError::get<BackupKeyStoreChanged>() const;
template SvcFileError::SvcFileError(BackupKeyStorePolicyInvalid);
template const BackupKeyStorePolicyInvalid* SvcFileError::get<BackupKeyStorePolicyInvalid>() const;
template SvcFileError::SvcFileError(BackupKeyWitnessDamaged);
template const BackupKeyWitnessDamaged* SvcFileError::get<BackupKeyWitnessDamaged>() const;
template SvcFileError::SvcFileError(BackupGenerationUnreadable);
template const BackupGenerationUnreadable* SvcFileError::get<BackupGenerationUnreadable>() const;
template SvcFileError::SvcFileError(BackupGenerationIdInvalid);
template const BackupGenerationIdInvalid* SvcFileError::get<BackupGenerationIdInvalid>() const;
template SvcFileError::SvcFileError(BackupGenerationNotFound);
template const BackupGenerationNotFound* SvcFileError::get<BackupGenerationNotFound>() const;
template SvcFileError::SvcFileError(BackupLastGeneration);
template const BackupLastGeneration* SvcFileError::get<BackupLastGeneration>() const;
template SvcFileError::SvcFileError(BackupReclaimWatermarkInvalid);
template const BackupReclaimWatermarkInvalid* SvcFileError::get<BackupReclaimWatermarkInvalid>()
    const;
template SvcFileError::SvcFileError(BackupReclaimWatermarkRegressed);
template const BackupReclaimWatermarkRegressed* SvcFileError::get<BackupReclaimWatermarkRegressed>()
    const;
template SvcFileError::SvcFileError(BackupReclaimListingIncomplete);
template const BackupReclaimListingIncomplete* SvcFileError::get<BackupReclaimListingIncomplete>()
    const;

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string debug_value(const std::string& s) { return debug_quote(s); }
std::string debug_value(FixedText s) { return debug_quote(s.text); }
std::string debug_value(std::uint64_t n) { return std::to_string(n); }
std::string debug_value(std::uint32_t n) { return std::to_string(n); }
std::string debug_value(std::int32_t n) { return std::to_string(n); }
std::string debug_value(const IoError& e) { return e.debug(); }
std::string debug_value(RegistryFault f) { return std::string(registry_fault_name(f)); }
template <class T>
std::string debug_value(const std::optional<T>& v) {
  return v ? "Some(" + debug_value(*v) + ")" : "None";
}

std::string debug_optional(const std::optional<std::string>& v) { return debug_value(v); }

}  // namespace

std::string_view registry_fault_name(RegistryFault fault) {
  switch (fault) {
    case RegistryFault::Malformed:
      return "Malformed";
    case RegistryFault::FutureSchema:
      return "FutureSchema";
    case RegistryFault::Io:
      return "Io";
  }
  return "Io";
}

std::string SvcFileError::display() const {
  return std::visit(
      Overloaded{
          [](const InvalidBlobHash&) { return std::string("invalid blob hash format"); },
          [](const BlobMissingOnDisk& e) {
            return std::string("blob with hash '") + e.hash + "' not found on disk";
          },
          [](const BlobIo& e) {
            return std::string("blob io error for hash '") + e.hash + "': " + e.source.display();
          },
          [](const BlobSizeMismatch& e) {
            return std::string("blob size mismatch for hash '") + e.hash + "': stored " +
                   std::to_string(e.stored) + ", supplied " + std::to_string(e.supplied);
          },
          [](const BlobRefcountUnderflow& e) {
            return std::string("blob refcount underflow for hash '") + e.hash + "'";
          },
          [](const NotebookFormatTooNew& e) {
            return std::string("notebook bundle uses a future format version: found ") + e.found +
                   ", supported " + e.supported;
          },
          [](const NotebookFormatInvalid& e) {
            return std::string("notebook bundle is invalid: ") + e.reason;
          },
          [](const NotebookPathRejected& e) {
            return std::string("notebook bundle path rejected: ") + std::string(e.reason.text);
          },
          [](const NotebookIo& e) {
            return std::string("notebook io error during ") + std::string(e.op.text) + ": " +
                   e.source.display();
          },
          [](const NotebookLocked&) {
            return std::string("notebook bundle is locked by another process");
          },
          [](const InvalidAttachmentName& e) {
            return std::string("invalid attachment name: ") + std::string(e.reason.text);
          },
          [](const AttachmentIo& e) {
            return std::string("attachment io error during ") + std::string(e.op.text) + ": " +
                   e.source.display();
          },
          [](const SelectionFutureSchema& e) {
            return std::string("selection state schema_version ") + std::to_string(e.observed) +
                   " is newer than max known " + std::to_string(e.max_known);
          },
          [](const SelectionIo& e) {
            return std::string("selection state io error during ") + std::string(e.op.text) + ": " +
                   e.source.display();
          },
          [](const SelectionMalformed& e) {
            return std::string("selection state malformed: ") + std::string(e.reason.text);
          },
          [](const FormAnswersIo& e) {
            return std::string("form answers io error during ") + std::string(e.op.text);
          },
          [](const FormAnswersRefused& e) {
            return std::string("form answers refused: ") + std::string(e.reason.text);
          },
          [](const SettingsFutureSchema& e) {
            return std::string("settings schema_version ") + std::to_string(e.observed) +
                   " is newer than max known " + std::to_string(e.supported);
          },
          [](const SettingsMalformed& e) { return std::string("settings malformed: ") + e.reason; },
          [](const SettingsIo& e) {
            return std::string("settings io error during ") + std::string(e.op.text) + ": " +
                   e.source.display();
          },
          [](const CatalogFutureSchema& e) {
            return std::string("notebook catalog schema_version ") + std::to_string(e.observed) +
                   " is newer than max known " + std::to_string(e.supported);
          },
          [](const CatalogMalformed& e) {
            return std::string("notebook catalog malformed: ") + e.reason;
          },
          [](const CatalogIo& e) {
            return std::string("notebook catalog io error during ") + std::string(e.op.text) +
                   ": " + e.source.display();
          },
          [](const Sqlite& e) { return std::string("sqlite error: ") + e.text; },
          [](const SchemaTooNew& e) {
            return std::string("notebook schema_version ") + std::to_string(e.observed) +
                   " is newer than this build supports";
          },
          [](const MigrationFailed& e) { return std::string("migration failed: ") + e.text; },
          [](const ParentKindViolation& e) {
            return "parent kind violation: kind " + debug_quote(e.kind) + " under parent_kind " +
                   debug_optional(e.parent_kind);
          },
          [](const NodeNotFound& e) { return std::string("node not found: ") + e.id; },
          [](const NodeNotTemplatable& e) {
            return std::string("node kind ") + e.kind +
                   " is not templatable (only pages can be templates)";
          },
          [](const CannotCloneNotebook&) { return std::string("cannot clone the root notebook"); },
          [](const CloneDepthExceeded& e) {
            return std::string("clone subtree exceeds max hierarchy depth at relative depth ") +
                   std::to_string(e.observed_at_depth);
          },
          [](const ReadOnlyBundle&) {
            return std::string("notebook bundle is open in read-only mode (forward-compat drift)");
          },
          [](const PositionCollisionUnresolvable& e) {
            return std::string("fractional-index position collision unresolvable after ") +
                   std::to_string(e.attempted_retries) + " retries under parent " + e.parent_id;
          },
          [](const InvalidPosition& e) { return std::string("invalid position: ") + e.reason; },
          [](const ConstraintViolation& e) {
            return std::string("sqlite constraint violation (extended_code=") +
                   std::to_string(e.extended_code) + "): " + e.message;
          },
          [](const CannotArchiveNotebook&) {
            return std::string("cannot archive the root notebook");
          },
          [](const AlreadyArchived& e) { return std::string("already archived: ") + e.id; },
          [](const NotArchived& e) { return std::string("not archived: ") + e.id; },
          [](const ScopeContainsArchived& e) {
            return std::string("archive scope contains an already-archived node: ") + e.id;
          },
          [](const UnknownCanvasKind& e) { return std::string("unknown canvas kind: ") + e.kind; },
          [](const UnknownInstanceKind& e) {
            return std::string("unknown instance kind: ") + e.kind;
          },
          [](const InstanceNotFound& e) {
            return std::string("canvas instance not found: ") + e.id;
          },
          [](const InvalidLifecycle& e) {
            return std::string("invalid lifecycle transition: ") + e.reason;
          },
          [](const InstanceSourceMissing& e) {
            return std::string("instance source blob not found: ") + e.hash;
          },
          [](const GroupNotFound& e) { return std::string("group not found: ") + e.id; },
          [](const GroupCrossPage& e) {
            return std::string("group integrity violation: ") + std::string(e.reason.text);
          },
          [](const GroupCycle&) { return std::string("group nesting would form a cycle"); },
          [](const GroupDepthExceeded& e) {
            return std::string("group nesting exceeds max depth at ") + std::to_string(e.observed);
          },
          [](const NodeIsArchived& e) {
            return std::string("node is in an archived subtree (immutable): ") + e.id;
          },
          [](const ArchiveIo& e) { return std::string("archive io error: ") + e.reason; },
          [](const ArchiveCorrupt& e) { return std::string("archive corrupt: ") + e.reason; },
          [](const ArchiveFormatTooNew& e) {
            return std::string("archive format_version ") + std::to_string(e.observed) +
                   " is newer than supported " + std::to_string(e.supported);
          },
          [](const PreMigrationBackupFailed& e) {
            return std::string("pre-migration rollback copy failed (") + std::string(e.stage.text) +
                   "): " + e.reason;
          },
          [](const RollbackFileEraseFailed& e) {
            return std::string("the rollback copy for schema v") + std::to_string(e.version) +
                   " could not be erased: " + e.reason;
          },
          [](const DestinationKeyInvalid& e) {
            return std::string("invalid backup object key: ") + std::string(e.reason.text);
          },
          [](const DestinationUnavailable& e) {
            return std::string("backup destination is unavailable: ") + e.reason;
          },
          [](const DestinationObjectMissing& e) {
            return std::string("backup object '") + e.key + "' is missing from the destination";
          },
          [](const DestinationObjectTooLarge& e) {
            return std::string("notebook is too large to back up (") + std::to_string(e.size) +
                   " bytes, limit " + std::to_string(e.limit) + ")";
          },
          [](const DestinationInsufficientSpace& e) {
            return std::string("not enough free space at the backup destination: need ") +
                   std::to_string(e.required) + " bytes, " + std::to_string(e.available) +
                   " available";
          },
          [](const DestinationLeaseHeld& e) {
            return std::string("another backup is already running against this destination (run ") +
                   e.holder_run_id + ", " + std::to_string(e.age_secs) + "s ago)";
          },
          [](const DestinationMarkerMalformed& e) {
            return std::string("backup destination marker is unreadable: ") + e.reason;
          },
          [](const BackupCredentialInvalid& e) {
            return std::string("backup credential is unusable: ") + std::string(e.reason.text);
          },
          [](const BackupRegistryUnreadable& e) {
            return std::string("the backup destination registry could not be read: ") +
                   std::string(registry_fault_name(e.fault));
          },
          [](const BackupRegistryEntryInvalid& e) {
            return std::string("the backup destination could not be registered: ") +
                   std::string(e.reason.text);
          },
          [](const BackupRegistryFull& e) {
            return std::string("the backup destination registry is full (") +
                   std::to_string(e.max) + " destinations)";
          },
          [](const BackupCredentialMissing&) {
            return std::string("the key store returned no entry for that destination id");
          },
          [](const BackupDestinationNotRegistered&) {
            return std::string("the destination registry holds no entry with that id");
          },
          [](const BackupIo& e) {
            return std::string("backup failed during ") + std::string(e.step.text) + ": " +
                   e.reason;
          },
          [](const BackupSourceIntegrity& e) {
            return std::string("this notebook failed its integrity check and was not backed up: ") +
                   e.reason;
          },
          [](const BackupGateFailed& e) {
            return std::string("backup could not be verified after writing (") +
                   std::string(e.step.text) + "): " + e.reason;
          },
          [](const BackupManifestMissing&) {
            return std::string("no generation at that destination carries a complete manifest");
          },
          [](const BackupManifestUnsupported& e) {
            return std::string("backup manifest format ") + std::to_string(e.found) +
                   " is newer than this build supports (" + std::to_string(e.supported) + ")";
          },
          [](const RestoreTargetNotEmpty&) {
            return std::string("restore target directory is not empty");
          },
          [](const BackupEncryptionWrongKey&) {
            return std::string("key unwrap failed with the supplied passphrase");
          },
          [](const BackupEncryptionObjectCorrupt& e) {
            return std::string("backup object '") + e.key +
                   "' is damaged and failed its authentication check";
          },
          [](const BackupEncryptionObjectMalformed& e) {
            return std::string("backup object '") + e.key + "' is truncated (" +
                   std::to_string(e.size) + " bytes, minimum " + std::to_string(e.minimum) + ")";
          },
          [](const BackupEncryptionDeclarationInvalid& e) {
            return std::string("backup destination encryption declaration is unreadable: ") +
                   e.reason;
          },
          [](const BackupDestinationFormatRetired& e) {
            return std::string("this backup destination uses format v") + std::to_string(e.found) +
                   ", which this version of Quillmark no longer reads (it reads v" +
                   std::to_string(e.minimum) + " and newer)";
          },
          [](const BackupDestinationInsideNotebook&) {
            return std::string("a backup destination cannot be inside a notebook folder");
          },
          [](const BackupEncryptionAlreadyEstablished&) {
            return std::string("this destination is already encrypted; its key cannot be replaced");
          },
          [](const BackupEncryptionDestinationNotEmpty&) {
            return std::string(
                "the destination manifest set is non-empty, so its encryption declaration is "
                "fixed");
          },
          [](const BackupEncryptionUnportableParameters& e) {
            return std::string("key-derivation memory cost ") + std::to_string(e.m_cost_kib) +
                   " KiB exceeds the portability floor " + std::to_string(e.floor_kib) +
                   " KiB; a backup made with it may not be recoverable on another machine";
          },
          [](const BackupEncryptionStateMismatch& e) {
            return std::string("this destination is ") + std::string(e.destination_state.text) +
                   " and the operation expected it to be " + std::string(e.expected.text);
          },
          [](const BackupEncryptionLegacyReplica&) {
            return std::string(
                "this destination is encrypted and also holds a pre-generation backup whose object "
                "names are unencrypted; refusing rather than risk removing it");
          },
          [](const BackupKeyStoreChanged& e) {
            return std::string("the passphrase store changed: expected '") + e.expected +
                   "', but '" + e.answering + "' answered";
          },
          [](const BackupKeyStorePolicyInvalid& e) {
            return std::string("the passphrase-store override value '") + e.value +
                   "' is not recognised";
          },
          [](const BackupKeyWitnessDamaged& e) {
            return std::string("the backup key witness for destination '") + e.destination_id +
                   "' is damaged: " + std::string(e.reason.text) +
                   "; refusing rather than skipping the passphrase-store substitution check";
          },
          [](const BackupGenerationUnreadable& e) {
            return std::string("backup generation '") + e.generation_id +
                   "' cannot be read: " + e.reason;
          },
          [](const BackupGenerationIdInvalid& e) {
            return std::string("backup generation identifier is invalid: ") +
                   std::string(e.reason.text);
          },
          [](const BackupGenerationNotFound& e) {
            return std::string("this destination holds no complete backup generation '") +
                   e.generation_id + "'";
          },
          [](const BackupLastGeneration& e) {
            return std::string("'") + e.generation_id +
                   "' is the only backup of this notebook at this destination and cannot be "
                   "deleted";
          },
          [](const BackupReclaimWatermarkInvalid& e) {
            return std::string("the backup reclaim watermark cannot be read: ") + e.reason;
          },
          [](const BackupReclaimWatermarkRegressed& e) {
            return std::string("refusing to lower the backup reclaim watermark: stored ") +
                   std::to_string(e.stored_reserved) + "/" + std::to_string(e.stored_committed) +
                   ", attempted " + std::to_string(e.attempted_reserved) + "/" +
                   std::to_string(e.attempted_committed);
          },
          [](const BackupReclaimListingIncomplete& e) {
            return std::string(
                       "orphan reclaim refused: the destination listing is incomplete — it "
                       "shows ") +
                   std::to_string(e.seen_count) + " generation(s) with a highest ordinal of " +
                   std::to_string(e.highest_seen) + ", but " + std::to_string(e.live_committed) +
                   " are live and " + std::to_string(e.highest_committed) +
                   " is the highest committed";
          },
      },
      impl_->v);
}

std::string SvcFileError::debug() const {
  return std::visit(
      Overloaded{
          [](const InvalidBlobHash&) { return std::string("InvalidBlobHash"); },
          [](const BlobMissingOnDisk& e) {
            return std::string("BlobMissingOnDisk { ") + "hash: " + debug_value(e.hash) + " }";
          },
          [](const BlobIo& e) {
            return std::string("BlobIo { ") + "hash: " + debug_value(e.hash) + ", " +
                   "source: " + debug_value(e.source) + " }";
          },
          [](const BlobSizeMismatch& e) {
            return std::string("BlobSizeMismatch { ") + "hash: " + debug_value(e.hash) + ", " +
                   "stored: " + debug_value(e.stored) + ", " +
                   "supplied: " + debug_value(e.supplied) + " }";
          },
          [](const BlobRefcountUnderflow& e) {
            return std::string("BlobRefcountUnderflow { ") + "hash: " + debug_value(e.hash) + " }";
          },
          [](const NotebookFormatTooNew& e) {
            return std::string("NotebookFormatTooNew { ") + "found: " + debug_value(e.found) +
                   ", " + "supported: " + debug_value(e.supported) + " }";
          },
          [](const NotebookFormatInvalid& e) {
            return std::string("NotebookFormatInvalid { ") + "reason: " + debug_value(e.reason) +
                   " }";
          },
          [](const NotebookPathRejected& e) {
            return std::string("NotebookPathRejected { ") + "reason: " + debug_value(e.reason) +
                   " }";
          },
          [](const NotebookIo& e) {
            return std::string("NotebookIo { ") + "op: " + debug_value(e.op) + ", " +
                   "source: " + debug_value(e.source) + " }";
          },
          [](const NotebookLocked& e) {
            return std::string("NotebookLocked { ") + "holder_pid: " + debug_value(e.holder_pid) +
                   " }";
          },
          [](const InvalidAttachmentName& e) {
            return std::string("InvalidAttachmentName { ") + "reason: " + debug_value(e.reason) +
                   " }";
          },
          [](const AttachmentIo& e) {
            return std::string("AttachmentIo { ") + "op: " + debug_value(e.op) + ", " +
                   "source: " + debug_value(e.source) + " }";
          },
          [](const SelectionFutureSchema& e) {
            return std::string("SelectionFutureSchema { ") +
                   "observed: " + debug_value(e.observed) + ", " +
                   "max_known: " + debug_value(e.max_known) + " }";
          },
          [](const SelectionIo& e) {
            return std::string("SelectionIo { ") + "op: " + debug_value(e.op) + ", " +
                   "source: " + debug_value(e.source) + " }";
          },
          [](const SelectionMalformed& e) {
            return std::string("SelectionMalformed { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const FormAnswersIo& e) {
            return std::string("FormAnswersIo { ") + "op: " + debug_value(e.op) + ", " +
                   "source: " + debug_value(e.source) + " }";
          },
          [](const FormAnswersRefused& e) {
            return std::string("FormAnswersRefused { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const SettingsFutureSchema& e) {
            return std::string("SettingsFutureSchema { ") + "observed: " + debug_value(e.observed) +
                   ", " + "supported: " + debug_value(e.supported) + " }";
          },
          [](const SettingsMalformed& e) {
            return std::string("SettingsMalformed { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const SettingsIo& e) {
            return std::string("SettingsIo { ") + "op: " + debug_value(e.op) + ", " +
                   "source: " + debug_value(e.source) + " }";
          },
          [](const CatalogFutureSchema& e) {
            return std::string("CatalogFutureSchema { ") + "observed: " + debug_value(e.observed) +
                   ", " + "supported: " + debug_value(e.supported) + " }";
          },
          [](const CatalogMalformed& e) {
            return std::string("CatalogMalformed { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const CatalogIo& e) {
            return std::string("CatalogIo { ") + "op: " + debug_value(e.op) + ", " +
                   "source: " + debug_value(e.source) + " }";
          },
          [](const Sqlite& e) { return std::string("Sqlite(") + debug_quote(e.text) + ")"; },
          [](const SchemaTooNew& e) {
            return std::string("SchemaTooNew { ") + "observed: " + debug_value(e.observed) + " }";
          },
          [](const MigrationFailed& e) {
            return std::string("MigrationFailed(") + debug_quote(e.text) + ")";
          },
          [](const ParentKindViolation& e) {
            return std::string("ParentKindViolation { ") + "kind: " + debug_value(e.kind) + ", " +
                   "parent_kind: " + debug_value(e.parent_kind) + " }";
          },
          [](const NodeNotFound& e) {
            return std::string("NodeNotFound { ") + "id: " + debug_value(e.id) + " }";
          },
          [](const NodeNotTemplatable& e) {
            return std::string("NodeNotTemplatable { ") + "kind: " + debug_value(e.kind) + " }";
          },
          [](const CannotCloneNotebook&) { return std::string("CannotCloneNotebook"); },
          [](const CloneDepthExceeded& e) {
            return std::string("CloneDepthExceeded { ") +
                   "observed_at_depth: " + debug_value(e.observed_at_depth) + " }";
          },
          [](const ReadOnlyBundle&) { return std::string("ReadOnlyBundle"); },
          [](const PositionCollisionUnresolvable& e) {
            return std::string("PositionCollisionUnresolvable { ") +
                   "parent_id: " + debug_value(e.parent_id) + ", " +
                   "attempted_retries: " + debug_value(e.attempted_retries) + " }";
          },
          [](const InvalidPosition& e) {
            return std::string("InvalidPosition { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const ConstraintViolation& e) {
            return std::string("ConstraintViolation { ") +
                   "extended_code: " + debug_value(e.extended_code) + ", " +
                   "message: " + debug_value(e.message) + " }";
          },
          [](const CannotArchiveNotebook&) { return std::string("CannotArchiveNotebook"); },
          [](const AlreadyArchived& e) {
            return std::string("AlreadyArchived { ") + "id: " + debug_value(e.id) + " }";
          },
          [](const NotArchived& e) {
            return std::string("NotArchived { ") + "id: " + debug_value(e.id) + " }";
          },
          [](const ScopeContainsArchived& e) {
            return std::string("ScopeContainsArchived { ") + "id: " + debug_value(e.id) + " }";
          },
          [](const UnknownCanvasKind& e) {
            return std::string("UnknownCanvasKind { ") + "kind: " + debug_value(e.kind) + " }";
          },
          [](const UnknownInstanceKind& e) {
            return std::string("UnknownInstanceKind { ") + "kind: " + debug_value(e.kind) + " }";
          },
          [](const InstanceNotFound& e) {
            return std::string("InstanceNotFound { ") + "id: " + debug_value(e.id) + " }";
          },
          [](const InvalidLifecycle& e) {
            return std::string("InvalidLifecycle { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const InstanceSourceMissing& e) {
            return std::string("InstanceSourceMissing { ") + "hash: " + debug_value(e.hash) + " }";
          },
          [](const GroupNotFound& e) {
            return std::string("GroupNotFound { ") + "id: " + debug_value(e.id) + " }";
          },
          [](const GroupCrossPage& e) {
            return std::string("GroupCrossPage { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const GroupCycle&) { return std::string("GroupCycle"); },
          [](const GroupDepthExceeded& e) {
            return std::string("GroupDepthExceeded { ") + "observed: " + debug_value(e.observed) +
                   " }";
          },
          [](const NodeIsArchived& e) {
            return std::string("NodeIsArchived { ") + "id: " + debug_value(e.id) + " }";
          },
          [](const ArchiveIo& e) {
            return std::string("ArchiveIo { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const ArchiveCorrupt& e) {
            return std::string("ArchiveCorrupt { ") + "reason: " + debug_value(e.reason) + " }";
          },
          [](const ArchiveFormatTooNew& e) {
            return std::string("ArchiveFormatTooNew { ") + "observed: " + debug_value(e.observed) +
                   ", " + "supported: " + debug_value(e.supported) + " }";
          },
          [](const PreMigrationBackupFailed& e) {
            return std::string("PreMigrationBackupFailed { ") + "stage: " + debug_value(e.stage) +
                   ", " + "reason: " + debug_value(e.reason) + ", " +
                   "required_bytes: " + debug_value(e.required_bytes) + ", " +
                   "available_bytes: " + debug_value(e.available_bytes) + " }";
          },
          [](const RollbackFileEraseFailed& e) {
            return std::string("RollbackFileEraseFailed { ") +
                   "version: " + debug_value(e.version) + ", " +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const DestinationKeyInvalid& e) {
            return std::string("DestinationKeyInvalid { ") + "reason: " + debug_value(e.reason) +
                   " }";
          },
          [](const DestinationUnavailable& e) {
            return std::string("DestinationUnavailable { ") + "reason: " + debug_value(e.reason) +
                   " }";
          },
          [](const DestinationObjectMissing& e) {
            return std::string("DestinationObjectMissing { ") + "key: " + debug_value(e.key) + " }";
          },
          [](const DestinationObjectTooLarge& e) {
            return std::string("DestinationObjectTooLarge { ") + "size: " + debug_value(e.size) +
                   ", " + "limit: " + debug_value(e.limit) + " }";
          },
          [](const DestinationInsufficientSpace& e) {
            return std::string("DestinationInsufficientSpace { ") +
                   "required: " + debug_value(e.required) + ", " +
                   "available: " + debug_value(e.available) + " }";
          },
          [](const DestinationLeaseHeld& e) {
            return std::string("DestinationLeaseHeld { ") +
                   "holder_run_id: " + debug_value(e.holder_run_id) + ", " +
                   "age_secs: " + debug_value(e.age_secs) + " }";
          },
          [](const DestinationMarkerMalformed& e) {
            return std::string("DestinationMarkerMalformed { ") +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupCredentialInvalid& e) {
            return std::string("BackupCredentialInvalid { ") + "reason: " + debug_value(e.reason) +
                   " }";
          },
          [](const BackupRegistryUnreadable& e) {
            return std::string("BackupRegistryUnreadable { ") + "fault: " + debug_value(e.fault) +
                   " }";
          },
          [](const BackupRegistryEntryInvalid& e) {
            return std::string("BackupRegistryEntryInvalid { ") +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupRegistryFull& e) {
            return std::string("BackupRegistryFull { ") + "max: " + debug_value(e.max) + " }";
          },
          [](const BackupCredentialMissing&) { return std::string("BackupCredentialMissing"); },
          [](const BackupDestinationNotRegistered&) {
            return std::string("BackupDestinationNotRegistered");
          },
          [](const BackupIo& e) {
            return std::string("BackupIo { ") + "step: " + debug_value(e.step) + ", " +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupSourceIntegrity& e) {
            return std::string("BackupSourceIntegrity { ") + "reason: " + debug_value(e.reason) +
                   " }";
          },
          [](const BackupGateFailed& e) {
            return std::string("BackupGateFailed { ") + "step: " + debug_value(e.step) + ", " +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupManifestMissing&) { return std::string("BackupManifestMissing"); },
          [](const BackupManifestUnsupported& e) {
            return std::string("BackupManifestUnsupported { ") + "found: " + debug_value(e.found) +
                   ", " + "supported: " + debug_value(e.supported) + " }";
          },
          [](const RestoreTargetNotEmpty&) { return std::string("RestoreTargetNotEmpty"); },
          [](const BackupEncryptionWrongKey&) { return std::string("BackupEncryptionWrongKey"); },
          [](const BackupEncryptionObjectCorrupt& e) {
            return std::string("BackupEncryptionObjectCorrupt { ") + "key: " + debug_value(e.key) +
                   " }";
          },
          [](const BackupEncryptionObjectMalformed& e) {
            return std::string("BackupEncryptionObjectMalformed { ") +
                   "key: " + debug_value(e.key) + ", " + "size: " + debug_value(e.size) + ", " +
                   "minimum: " + debug_value(e.minimum) + " }";
          },
          [](const BackupEncryptionDeclarationInvalid& e) {
            return std::string("BackupEncryptionDeclarationInvalid { ") +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupDestinationFormatRetired& e) {
            return std::string("BackupDestinationFormatRetired { ") +
                   "found: " + debug_value(e.found) + ", " + "minimum: " + debug_value(e.minimum) +
                   " }";
          },
          [](const BackupDestinationInsideNotebook&) {
            return std::string("BackupDestinationInsideNotebook");
          },
          [](const BackupEncryptionAlreadyEstablished&) {
            return std::string("BackupEncryptionAlreadyEstablished");
          },
          [](const BackupEncryptionDestinationNotEmpty&) {
            return std::string("BackupEncryptionDestinationNotEmpty");
          },
          [](const BackupEncryptionUnportableParameters& e) {
            return std::string("BackupEncryptionUnportableParameters { ") +
                   "m_cost_kib: " + debug_value(e.m_cost_kib) + ", " +
                   "floor_kib: " + debug_value(e.floor_kib) + " }";
          },
          [](const BackupEncryptionStateMismatch& e) {
            return std::string("BackupEncryptionStateMismatch { ") +
                   "destination_state: " + debug_value(e.destination_state) + ", " +
                   "expected: " + debug_value(e.expected) + " }";
          },
          [](const BackupEncryptionLegacyReplica&) {
            return std::string("BackupEncryptionLegacyReplica");
          },
          [](const BackupKeyStoreChanged& e) {
            return std::string("BackupKeyStoreChanged { ") +
                   "expected: " + debug_value(e.expected) + ", " +
                   "answering: " + debug_value(e.answering) + " }";
          },
          [](const BackupKeyStorePolicyInvalid& e) {
            return std::string("BackupKeyStorePolicyInvalid { ") +
                   "value: " + debug_value(e.value) + " }";
          },
          [](const BackupKeyWitnessDamaged& e) {
            return std::string("BackupKeyWitnessDamaged { ") +
                   "destination_id: " + debug_value(e.destination_id) + ", " +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupGenerationUnreadable& e) {
            return std::string("BackupGenerationUnreadable { ") +
                   "generation_id: " + debug_value(e.generation_id) + ", " +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupGenerationIdInvalid& e) {
            return std::string("BackupGenerationIdInvalid { ") +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupGenerationNotFound& e) {
            return std::string("BackupGenerationNotFound { ") +
                   "generation_id: " + debug_value(e.generation_id) + " }";
          },
          [](const BackupLastGeneration& e) {
            return std::string("BackupLastGeneration { ") +
                   "generation_id: " + debug_value(e.generation_id) + " }";
          },
          [](const BackupReclaimWatermarkInvalid& e) {
            return std::string("BackupReclaimWatermarkInvalid { ") +
                   "reason: " + debug_value(e.reason) + " }";
          },
          [](const BackupReclaimWatermarkRegressed& e) {
            return std::string("BackupReclaimWatermarkRegressed { ") +
                   "stored_reserved: " + debug_value(e.stored_reserved) + ", " +
                   "stored_committed: " + debug_value(e.stored_committed) + ", " +
                   "attempted_reserved: " + debug_value(e.attempted_reserved) + ", " +
                   "attempted_committed: " + debug_value(e.attempted_committed) + " }";
          },
          [](const BackupReclaimListingIncomplete& e) {
            return std::string("BackupReclaimListingIncomplete { ") +
                   "highest_seen: " + debug_value(e.highest_seen) + ", " +
                   "highest_committed: " + debug_value(e.highest_committed) + ", " +
                   "seen_count: " + debug_value(e.seen_count) + ", " +
                   "live_committed: " + debug_value(e.live_committed) + " }";
          },
      },
      impl_->v);
}

std::string_view SvcFileError::name() const {
  static constexpr std::array<std::string_view, std::variant_size_v<decltype(Impl::v)>> kNames{
      "InvalidBlobHash",
      "BlobMissingOnDisk",
      "BlobIo",
      "BlobSizeMismatch",
      "BlobRefcountUnderflow",
      "NotebookFormatTooNew",
      "NotebookFormatInvalid",
      "NotebookPathRejected",
      "NotebookIo",
      "NotebookLocked",
      "InvalidAttachmentName",
      "AttachmentIo",
      "SelectionFutureSchema",
      "SelectionIo",
      "SelectionMalformed",
      "FormAnswersIo",
      "FormAnswersRefused",
      "SettingsFutureSchema",
      "SettingsMalformed",
      "SettingsIo",
      "CatalogFutureSchema",
      "CatalogMalformed",
      "CatalogIo",
      "Sqlite",
      "SchemaTooNew",
      "MigrationFailed",
      "ParentKindViolation",
      "NodeNotFound",
      "NodeNotTemplatable",
      "CannotCloneNotebook",
      "CloneDepthExceeded",
      "ReadOnlyBundle",
      "PositionCollisionUnresolvable",
      "InvalidPosition",
      "ConstraintViolation",
      "CannotArchiveNotebook",
      "AlreadyArchived",
      "NotArchived",
      "ScopeContainsArchived",
      "UnknownCanvasKind",
      "UnknownInstanceKind",
      "InstanceNotFound",
      "InvalidLifecycle",
      "InstanceSourceMissing",
      "GroupNotFound",
      "GroupCrossPage",
      "GroupCycle",
      "GroupDepthExceeded",
      "NodeIsArchived",
      "ArchiveIo",
      "ArchiveCorrupt",
      "ArchiveFormatTooNew",
      "PreMigrationBackupFailed",
      "RollbackFileEraseFailed",
      "DestinationKeyInvalid",
      "DestinationUnavailable",
      "DestinationObjectMissing",
      "DestinationObjectTooLarge",
      "DestinationInsufficientSpace",
      "DestinationLeaseHeld",
      "DestinationMarkerMalformed",
      "BackupCredentialInvalid",
      "BackupRegistryUnreadable",
      "BackupRegistryEntryInvalid",
      "BackupRegistryFull",
      "BackupCredentialMissing",
      "BackupDestinationNotRegistered",
      "BackupIo",
      "BackupSourceIntegrity",
      "BackupGateFailed",
      "BackupManifestMissing",
      "BackupManifestUnsupported",
      "RestoreTargetNotEmpty",
      "BackupEncryptionWrongKey",
      "BackupEncryptionObjectCorrupt",
      "BackupEncryptionObjectMalformed",
      "BackupEncryptionDeclarationInvalid",
      "BackupDestinationFormatRetired",
      "BackupDestinationInsideNotebook",
      "BackupEncryptionAlreadyEstablished",
      "BackupEncryptionDestinationNotEmpty",
      "BackupEncryptionUnportableParameters",
      "BackupEncryptionStateMismatch",
      "BackupEncryptionLegacyReplica",
      "BackupKeyStoreChanged",
      "BackupKeyStorePolicyInvalid",
      "BackupKeyWitnessDamaged",
      "BackupGenerationUnreadable",
      "BackupGenerationIdInvalid",
      "BackupGenerationNotFound",
      "BackupLastGeneration",
      "BackupReclaimWatermarkInvalid",
      "BackupReclaimWatermarkRegressed",
      "BackupReclaimListingIncomplete",
  };
  return kNames[impl_->v.index()];
}

}  // namespace qm
