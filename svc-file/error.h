// SvcFileError: the one error type of the notebook service layer. Every
// operation of the bundle store and of the services built on it answers its
// result or exactly one of these values; nothing is thrown across a service
// boundary. The variants, their fields and their display texts are the shared
// vocabulary of failures of the whole back end: display texts reach the front
// end and the audit log word for word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
}  // namespace svc_error

class SvcFileError {
 public:
  using Variant = std::variant<
      svc_error::InvalidBlobHash, svc_error::BlobMissingOnDisk, svc_error::BlobIo,
      svc_error::BlobSizeMismatch, svc_error::BlobRefcountUnderflow,
      svc_error::NotebookFormatTooNew, svc_error::NotebookFormatInvalid,
      svc_error::NotebookPathRejected, svc_error::NotebookIo, svc_error::NotebookLocked,
      svc_error::InvalidAttachmentName, svc_error::AttachmentIo, svc_error::SelectionFutureSchema,
      svc_error::SelectionIo, svc_error::SelectionMalformed, svc_error::FormAnswersIo,
      svc_error::FormAnswersRefused, svc_error::SettingsFutureSchema, svc_error::SettingsMalformed,
      svc_error::SettingsIo, svc_error::CatalogFutureSchema, svc_error::CatalogMalformed,
      svc_error::CatalogIo, svc_error::Sqlite, svc_error::SchemaTooNew, svc_error::MigrationFailed,
      svc_error::ParentKindViolation, svc_error::NodeNotFound, svc_error::NodeNotTemplatable,
      svc_error::CannotCloneNotebook, svc_error::CloneDepthExceeded, svc_error::ReadOnlyBundle,
      svc_error::PositionCollisionUnresolvable, svc_error::InvalidPosition,
      svc_error::ConstraintViolation, svc_error::CannotArchiveNotebook, svc_error::AlreadyArchived,
      svc_error::NotArchived, svc_error::ScopeContainsArchived, svc_error::UnknownCanvasKind,
      svc_error::UnknownInstanceKind, svc_error::InstanceNotFound, svc_error::InvalidLifecycle,
      svc_error::InstanceSourceMissing, svc_error::GroupNotFound, svc_error::GroupCrossPage,
      svc_error::GroupCycle, svc_error::GroupDepthExceeded, svc_error::NodeIsArchived,
      svc_error::ArchiveIo, svc_error::ArchiveCorrupt, svc_error::ArchiveFormatTooNew,
      svc_error::PreMigrationBackupFailed, svc_error::RollbackFileEraseFailed,
      svc_error::DestinationKeyInvalid, svc_error::DestinationUnavailable,
      svc_error::DestinationObjectMissing, svc_error::DestinationObjectTooLarge,
      svc_error::DestinationInsufficientSpace, svc_error::DestinationLeaseHeld,
      svc_error::DestinationMarkerMalformed, svc_error::BackupCredentialInvalid,
      svc_error::BackupRegistryUnreadable, svc_error::BackupRegistryEntryInvalid,
      svc_error::BackupRegistryFull, svc_error::BackupCredentialMissing,
      svc_error::BackupDestinationNotRegistered, svc_error::BackupIo,
      svc_error::BackupSourceIntegrity, svc_error::BackupGateFailed,
      svc_error::BackupManifestMissing, svc_error::BackupManifestUnsupported,
      svc_error::RestoreTargetNotEmpty, svc_error::BackupEncryptionWrongKey,
      svc_error::BackupEncryptionObjectCorrupt, svc_error::BackupEncryptionObjectMalformed,
      svc_error::BackupEncryptionDeclarationInvalid, svc_error::BackupDestinationFormatRetired,
      svc_error::BackupDestinationInsideNotebook, svc_error::BackupEncryptionAlreadyEstablished,
      svc_error::BackupEncryptionDestinationNotEmpty,
      svc_error::BackupEncryptionUnportableParameters, svc_error::BackupEncryptionStateMismatch,
      svc_error::BackupEncryptionLegacyReplica, svc_error::BackupKeyStoreChanged,
      svc_error::BackupKeyStorePolicyInvalid, svc_error::BackupKeyWitnessDamaged,
      svc_error::BackupGenerationUnreadable, svc_error::BackupGenerationIdInvalid,
      svc_error::BackupGenerationNotFound, svc_error::BackupLastGeneration,
      svc_error::BackupReclaimWatermarkInvalid, svc_error::BackupReclaimWatermarkRegressed,
      svc_error::BackupReclaimListingIncomplete>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> SvcFileError(V&& v) : v_(std::forward<V>(v)) {}

  // The display text, the message wherever the error is passed on unchanged.
  std::string display() const;
  // The structural form for internal failure reports.
  std::string debug() const;
  // The variant's name, e.g. "NotebookIo".
  std::string_view name() const;

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

 private:
  Variant v_;
};

template <class T>
using SvcResult = std::expected<T, SvcFileError>;

}  // namespace qm
