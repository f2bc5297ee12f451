// SvcFileError: the one error type of the notebook service layer. Every
// operation of the bundle store and of the services built on it answers its
// result or exactly one of these values; nothing is thrown across a service
// boundary. The variants, their fields and their display texts are the shared
// vocabulary of failures of the whole back end: display texts reach the front
// end and the audit log word for word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/io_error.h"

namespace qm {

// A text literal chosen where the error is raised (an operation, stage or
// step name, or a short reason); it can only be built from a literal, so it
// is never built from input.
struct FixedText {
  template <std::size_t N>
  constexpr FixedText(const char (&literal)[N]) : text(literal, N - 1) {}
  std::string_view text;
  friend bool operator==(const FixedText&, const FixedText&) = default;
};

// Why the backup destination registry could not be read.
enum class RegistryFault { Malformed, FutureSchema, Io };
std::string_view registry_fault_name(RegistryFault fault);

// The variants, in their declared order.
namespace svc_error {
struct InvalidBlobHash {};
struct BlobMissingOnDisk {
  std::string hash;
};
struct BlobIo {
  std::string hash;
  IoError source;
};
struct BlobSizeMismatch {
  std::string hash;
  std::uint64_t stored;
  std::uint64_t supplied;
};
struct BlobRefcountUnderflow {
  std::string hash;
};
struct NotebookFormatTooNew {
  std::string found;
  std::string supported;
};
struct NotebookFormatInvalid {
  std::string reason;
};
struct NotebookPathRejected {
  FixedText reason;
};
struct NotebookIo {
  FixedText op;
  IoError source;
};
struct NotebookLocked {
  std::optional<std::uint32_t> holder_pid;
};
struct InvalidAttachmentName {
  FixedText reason;
};
struct AttachmentIo {
  FixedText op;
  IoError source;
};
struct SelectionFutureSchema {
  std::uint32_t observed;
  std::uint32_t max_known;
};
struct SelectionIo {
  FixedText op;
  IoError source;
};
struct SelectionMalformed {
  FixedText reason;
};
struct FormAnswersIo {
  FixedText op;
  IoError source;
};
struct FormAnswersRefused {
  FixedText reason;
};
struct SettingsFutureSchema {
  std::uint32_t observed;
  std::uint32_t supported;
};
struct SettingsMalformed {
  std::string reason;
};
struct SettingsIo {
  FixedText op;
  IoError source;
};
struct CatalogFutureSchema {
  std::uint32_t observed;
  std::uint32_t supported;
};
struct CatalogMalformed {
  std::string reason;
};
struct CatalogIo {
  FixedText op;
  IoError source;
};
struct Sqlite {
  std::string text;
};
struct SchemaTooNew {
  std::uint32_t observed;
};
struct MigrationFailed {
  std::string text;
};
struct ParentKindViolation {
  std::string kind;
  std::optional<std::string> parent_kind;
};
struct NodeNotFound {
  std::string id;
};
struct NodeNotTemplatable {
  std::string kind;
};
struct CannotCloneNotebook {};
struct CloneDepthExceeded {
  std::uint32_t observed_at_depth;
};
struct ReadOnlyBundle {};
struct PositionCollisionUnresolvable {
  std::string parent_id;
  std::uint32_t attempted_retries;
};
struct InvalidPosition {
  std::string reason;
};
struct ConstraintViolation {
  std::int32_t extended_code;
  std::string message;
};
struct CannotArchiveNotebook {};
struct AlreadyArchived {
  std::string id;
};
struct NotArchived {
  std::string id;
};
struct ScopeContainsArchived {
  std::string id;
};
struct UnknownCanvasKind {
  std::string kind;
};
struct UnknownInstanceKind {
  std::string kind;
};
struct InstanceNotFound {
  std::string id;
};
struct InvalidLifecycle {
  std::string reason;
};
struct InstanceSourceMissing {
  std::string hash;
};
struct GroupNotFound {
  std::string id;
};
struct GroupCrossPage {
  FixedText reason;
};
struct GroupCycle {};
struct GroupDepthExceeded {
  std::uint32_t observed;
};
struct NodeIsArchived {
  std::string id;
};
struct ArchiveIo {
  std::string reason;
};
struct ArchiveCorrupt {
  std::string reason;
};
struct ArchiveFormatTooNew {
  std::uint32_t observed;
  std::uint32_t supported;
};
struct PreMigrationBackupFailed {
  FixedText stage;
  std::string reason;
  std::optional<std::uint64_t> required_bytes;
  std::optional<std::uint64_t> available_bytes;
};
struct RollbackFileEraseFailed {
  std::uint32_t version;
  std::string reason;
};
struct DestinationKeyInvalid {
  FixedText reason;
};
struct DestinationUnavailable {
  std::string reason;
};
struct DestinationObjectMissing {
  std::string key;
};
struct DestinationObjectTooLarge {
  std::uint64_t size;
  std::uint64_t limit;
};
struct DestinationInsufficientSpace {
  std::uint64_t required;
  std::uint64_t available;
};
struct DestinationLeaseHeld {
  std::string holder_run_id;
  std::uint64_t age_secs;
};
struct DestinationMarkerMalformed {
  std::string reason;
};
struct BackupCredentialInvalid {
  FixedText reason;
};
struct BackupRegistryUnreadable {
  RegistryFault fault;
};
struct BackupRegistryEntryInvalid {
  FixedText reason;
};
struct BackupRegistryFull {
  std::uint64_t max;
};
struct BackupCredentialMissing {};
struct BackupDestinationNotRegistered {};
struct BackupIo {
  FixedText step;
  std::string reason;
};
struct BackupSourceIntegrity {
  std::string reason;
};
struct BackupGateFailed {
  FixedText step;
  std::string reason;
};
struct BackupManifestMissing {};
struct BackupManifestUnsupported {
  std::uint32_t found;
  std::uint32_t supported;
};
struct RestoreTargetNotEmpty {};
struct BackupEncryptionWrongKey {};
struct BackupEncryptionObjectCorrupt {
  std::string key;
};
struct BackupEncryptionObjectMalformed {
  std::string key;
  std::uint64_t size;
  std::uint64_t minimum;
};
struct BackupEncryptionDeclarationInvalid {
  std::string reason;
};
struct BackupDestinationFormatRetired {
  std::uint32_t found;
  std::uint32_t minimum;
};
struct BackupDestinationInsideNotebook {};
struct BackupEncryptionAlreadyEstablished {};
struct BackupEncryptionDestinationNotEmpty {};
struct BackupEncryptionUnportableParameters {
  std::uint32_t m_cost_kib;
  std::uint32_t floor_kib;
};
struct BackupEncryptionStateMismatch {
  FixedText destination_state;
  FixedText expected;
};
struct BackupEncryptionLegacyReplica {};
struct BackupKeyStoreChanged {
  std::string expected;
  std::string answering;
};
struct BackupKeyStorePolicyInvalid {
  std::string value;
};
struct BackupKeyWitnessDamaged {
  std::string destination_id;
  FixedText reason;
};
struct BackupGenerationUnreadable {
  std::string generation_id;
  std::string reason;
};
struct BackupGenerationIdInvalid {
  FixedText reason;
};
struct BackupGenerationNotFound {
  std::string generation_id;
};
struct BackupLastGeneration {
  std::string generation_id;
};
struct BackupReclaimWatermarkInvalid {
  std::string reason;
};
struct BackupReclaimWatermarkRegressed {
  std::uint64_t stored_reserved;
  std::uint64_t stored_committed;
  std::uint64_t attempted_reserved;
  std::uint64_t attempted_committed;
};
struct BackupReclaimListingIncomplete {
  std::uint64_t highest_seen;
  std::uint64_t highest_committed;
  std::uint64_t seen_count;
  std::uint64_t live_committed;
};
// Every variant type, in declared order.
template <class... V>
struct VariantList {
  template <class T>
  static constexpr bool kHolds = (std::is_same_v<T, V> || ...);
  // T's place in the declared order.
  template <class T>
  static constexpr std::size_t kIndex = [] {
    std::size_t index = 0;
    (void)((std::is_same_v<T, V> || (++index, false)) || ...);
    return index;
  }();
};
using AllVariants = VariantList<
    InvalidBlobHash, BlobMissingOnDisk, BlobIo, BlobSizeMismatch, BlobRefcountUnderflow,
    NotebookFormatTooNew, NotebookFormatInvalid, NotebookPathRejected, NotebookIo, NotebookLocked,
    InvalidAttachmentName, AttachmentIo, SelectionFutureSchema, SelectionIo, SelectionMalformed,
    FormAnswersIo, FormAnswersRefused, SettingsFutureSchema, SettingsMalformed, SettingsIo,
    CatalogFutureSchema, CatalogMalformed, CatalogIo, Sqlite, SchemaTooNew, MigrationFailed,
    ParentKindViolation, NodeNotFound, NodeNotTemplatable, CannotCloneNotebook, CloneDepthExceeded,
    ReadOnlyBundle, PositionCollisionUnresolvable, InvalidPosition, ConstraintViolation,
    CannotArchiveNotebook, AlreadyArchived, NotArchived, ScopeContainsArchived, UnknownCanvasKind,
    UnknownInstanceKind, InstanceNotFound, InvalidLifecycle, InstanceSourceMissing, GroupNotFound,
    GroupCrossPage, GroupCycle, GroupDepthExceeded, NodeIsArchived, ArchiveIo, ArchiveCorrupt,
    ArchiveFormatTooNew, PreMigrationBackupFailed, RollbackFileEraseFailed, DestinationKeyInvalid,
    DestinationUnavailable, DestinationObjectMissing, DestinationObjectTooLarge,
    DestinationInsufficientSpace, DestinationLeaseHeld, DestinationMarkerMalformed,
    BackupCredentialInvalid, BackupRegistryUnreadable, BackupRegistryEntryInvalid,
    BackupRegistryFull, BackupCredentialMissing, BackupDestinationNotRegistered, BackupIo,
    BackupSourceIntegrity, BackupGateFailed, BackupManifestMissing, BackupManifestUnsupported,
    RestoreTargetNotEmpty, BackupEncryptionWrongKey, BackupEncryptionObjectCorrupt,
    BackupEncryptionObjectMalformed, BackupEncryptionDeclarationInvalid,
    BackupDestinationFormatRetired, BackupDestinationInsideNotebook,
    BackupEncryptionAlreadyEstablished, BackupEncryptionDestinationNotEmpty,
    BackupEncryptionUnportableParameters, BackupEncryptionStateMismatch,
    BackupEncryptionLegacyReplica, BackupKeyStoreChanged, BackupKeyStorePolicyInvalid,
    BackupKeyWitnessDamaged, BackupGenerationUnreadable, BackupGenerationIdInvalid,
    BackupGenerationNotFound, BackupLastGeneration, BackupReclaimWatermarkInvalid,
    BackupReclaimWatermarkRegressed, BackupReclaimListingIncomplete>;

template <class T>
concept Variant = AllVariants::kHolds<T>;

}  // namespace svc_error

// The variant lives behind a pointer so that code raising and passing errors
// does not instantiate a 94-way std::variant in every file: building, copying
// and reading a variant is done once, in error.cc.
class SvcFileError {
 public:
  template <svc_error::Variant V>
  SvcFileError(V v) : SvcFileError(svc_error::AllVariants::kIndex<V>, &v) {}

  SvcFileError(const SvcFileError& other);
  SvcFileError(SvcFileError&& other) noexcept;
  SvcFileError& operator=(const SvcFileError& other);
  SvcFileError& operator=(SvcFileError&& other) noexcept;
  ~SvcFileError();

  // The display text, the message wherever the error is passed on unchanged.
  std::string display() const;
  // The structural form for internal failure reports.
  std::string debug() const;
  // The variant's name, e.g. "NotebookIo".
  std::string_view name() const;
  // The variant's place in the declared order.
  std::size_t index() const;

  // The variant's fields when it is a V, else null.
  template <svc_error::Variant V>
  const V* get() const {
    return is<V>() ? static_cast<const V*>(alternative()) : nullptr;
  }
  template <svc_error::Variant V>
  bool is() const {
    return index() == svc_error::AllVariants::kIndex<V>;
  }

 private:
  struct Impl;
  // Builds the variant at `index` in the declared order by moving it out of
  // `*source`, which is of that variant's type.
  SvcFileError(std::size_t index, void* source);
  // The held variant, of the type at `index()`.
  const void* alternative() const;

  std::unique_ptr<Impl> impl_;
};

template <class T>
using SvcResult = std::expected<T, SvcFileError>;

}  // namespace qm
