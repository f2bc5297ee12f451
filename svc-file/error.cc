#include "svc-file/error.h"

#include <array>
#include <utility>
#include <variant>

#include "platform/enum_words.h"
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
using Alternatives = VariantOf<AllVariants>::Type;

// For each variant, in declared order, the function that moves one out of a
// value of its type into the variant.
template <std::size_t... I>
constexpr auto movers(std::index_sequence<I...>) {
  return std::array<Alternatives (*)(void*), sizeof...(I)>{+[](void* source) {
    using V = std::variant_alternative_t<I, Alternatives>;
    return Alternatives(std::in_place_index<I>, std::move(*static_cast<V*>(source)));
  }...};
}
constexpr auto kMovers = movers(std::make_index_sequence<std::variant_size_v<Alternatives>>());

}  // namespace

struct SvcFileError::Impl {
  Alternatives v;
};

SvcFileError::SvcFileError(std::size_t index, void* source)
    : impl_(std::make_unique<Impl>(Impl{kMovers[index](source)})) {}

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

const void* SvcFileError::alternative() const {
  return std::visit([](const auto& v) -> const void* { return &v; }, impl_->v);
}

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
  return debug_optional(v, [](const T& value) { return debug_value(value); });
}

void append_fields(std::string&) {}
template <class T, class... Rest>
void append_fields(std::string& out, std::string_view name, const T& value, const Rest&... rest) {
  out += out.empty() ? " { " : ", ";
  out += name;
  out += ": ";
  out += debug_value(value);
  append_fields(out, rest...);
}

// The debug form of a variant's named fields, after its name:
// " { name: value, ... }" in the declared order.
template <class... Args>
std::string fields(const Args&... args) {
  std::string out;
  append_fields(out, args...);
  return out + " }";
}

// What the debug form shows after the variant's name: nothing for a variant
// without fields, its text in parentheses for a wrapped text, else its
// fields.
template <class V>
std::string debug_fields(const V&) {
  static_assert(std::is_empty_v<V>, "a variant with fields needs its own debug_fields");
  return {};
}
std::string debug_fields(const BlobMissingOnDisk& e) { return fields("hash", e.hash); }
std::string debug_fields(const BlobIo& e) { return fields("hash", e.hash, "source", e.source); }
std::string debug_fields(const BlobSizeMismatch& e) {
  return fields("hash", e.hash, "stored", e.stored, "supplied", e.supplied);
}
std::string debug_fields(const BlobRefcountUnderflow& e) { return fields("hash", e.hash); }
std::string debug_fields(const NotebookFormatTooNew& e) {
  return fields("found", e.found, "supported", e.supported);
}
std::string debug_fields(const NotebookFormatInvalid& e) { return fields("reason", e.reason); }
std::string debug_fields(const NotebookPathRejected& e) { return fields("reason", e.reason); }
std::string debug_fields(const NotebookIo& e) { return fields("op", e.op, "source", e.source); }
std::string debug_fields(const NotebookLocked& e) { return fields("holder_pid", e.holder_pid); }
std::string debug_fields(const InvalidAttachmentName& e) { return fields("reason", e.reason); }
std::string debug_fields(const AttachmentIo& e) { return fields("op", e.op, "source", e.source); }
std::string debug_fields(const SelectionFutureSchema& e) {
  return fields("observed", e.observed, "max_known", e.max_known);
}
std::string debug_fields(const SelectionIo& e) { return fields("op", e.op, "source", e.source); }
std::string debug_fields(const SelectionMalformed& e) { return fields("reason", e.reason); }
std::string debug_fields(const FormAnswersIo& e) { return fields("op", e.op, "source", e.source); }
std::string debug_fields(const FormAnswersRefused& e) { return fields("reason", e.reason); }
std::string debug_fields(const SettingsFutureSchema& e) {
  return fields("observed", e.observed, "supported", e.supported);
}
std::string debug_fields(const SettingsMalformed& e) { return fields("reason", e.reason); }
std::string debug_fields(const SettingsIo& e) { return fields("op", e.op, "source", e.source); }
std::string debug_fields(const CatalogFutureSchema& e) {
  return fields("observed", e.observed, "supported", e.supported);
}
std::string debug_fields(const CatalogMalformed& e) { return fields("reason", e.reason); }
std::string debug_fields(const CatalogIo& e) { return fields("op", e.op, "source", e.source); }
std::string debug_fields(const Sqlite& e) { return "(" + debug_quote(e.text) + ")"; }
std::string debug_fields(const SchemaTooNew& e) { return fields("observed", e.observed); }
std::string debug_fields(const MigrationFailed& e) { return "(" + debug_quote(e.text) + ")"; }
std::string debug_fields(const ParentKindViolation& e) {
  return fields("kind", e.kind, "parent_kind", e.parent_kind);
}
std::string debug_fields(const NodeNotFound& e) { return fields("id", e.id); }
std::string debug_fields(const NodeNotTemplatable& e) { return fields("kind", e.kind); }
std::string debug_fields(const CloneDepthExceeded& e) {
  return fields("observed_at_depth", e.observed_at_depth);
}
std::string debug_fields(const PositionCollisionUnresolvable& e) {
  return fields("parent_id", e.parent_id, "attempted_retries", e.attempted_retries);
}
std::string debug_fields(const InvalidPosition& e) { return fields("reason", e.reason); }
std::string debug_fields(const ConstraintViolation& e) {
  return fields("extended_code", e.extended_code, "message", e.message);
}
std::string debug_fields(const AlreadyArchived& e) { return fields("id", e.id); }
std::string debug_fields(const NotArchived& e) { return fields("id", e.id); }
std::string debug_fields(const ScopeContainsArchived& e) { return fields("id", e.id); }
std::string debug_fields(const UnknownCanvasKind& e) { return fields("kind", e.kind); }
std::string debug_fields(const UnknownInstanceKind& e) { return fields("kind", e.kind); }
std::string debug_fields(const InstanceNotFound& e) { return fields("id", e.id); }
std::string debug_fields(const InvalidLifecycle& e) { return fields("reason", e.reason); }
std::string debug_fields(const InstanceSourceMissing& e) { return fields("hash", e.hash); }
std::string debug_fields(const GroupNotFound& e) { return fields("id", e.id); }
std::string debug_fields(const GroupCrossPage& e) { return fields("reason", e.reason); }
std::string debug_fields(const GroupDepthExceeded& e) { return fields("observed", e.observed); }
std::string debug_fields(const NodeIsArchived& e) { return fields("id", e.id); }
std::string debug_fields(const ArchiveIo& e) { return fields("reason", e.reason); }
std::string debug_fields(const ArchiveCorrupt& e) { return fields("reason", e.reason); }
std::string debug_fields(const ArchiveFormatTooNew& e) {
  return fields("observed", e.observed, "supported", e.supported);
}
std::string debug_fields(const PreMigrationBackupFailed& e) {
  return fields("stage", e.stage, "reason", e.reason, "required_bytes", e.required_bytes,
                "available_bytes", e.available_bytes);
}
std::string debug_fields(const RollbackFileEraseFailed& e) {
  return fields("version", e.version, "reason", e.reason);
}
std::string debug_fields(const DestinationKeyInvalid& e) { return fields("reason", e.reason); }
std::string debug_fields(const DestinationUnavailable& e) { return fields("reason", e.reason); }
std::string debug_fields(const DestinationObjectMissing& e) { return fields("key", e.key); }
std::string debug_fields(const DestinationObjectTooLarge& e) {
  return fields("size", e.size, "limit", e.limit);
}
std::string debug_fields(const DestinationInsufficientSpace& e) {
  return fields("required", e.required, "available", e.available);
}
std::string debug_fields(const DestinationLeaseHeld& e) {
  return fields("holder_run_id", e.holder_run_id, "age_secs", e.age_secs);
}
std::string debug_fields(const DestinationMarkerMalformed& e) { return fields("reason", e.reason); }
std::string debug_fields(const BackupCredentialInvalid& e) { return fields("reason", e.reason); }
std::string debug_fields(const BackupRegistryUnreadable& e) { return fields("fault", e.fault); }
std::string debug_fields(const BackupRegistryEntryInvalid& e) { return fields("reason", e.reason); }
std::string debug_fields(const BackupRegistryFull& e) { return fields("max", e.max); }
std::string debug_fields(const BackupIo& e) { return fields("step", e.step, "reason", e.reason); }
std::string debug_fields(const BackupSourceIntegrity& e) { return fields("reason", e.reason); }
std::string debug_fields(const BackupGateFailed& e) {
  return fields("step", e.step, "reason", e.reason);
}
std::string debug_fields(const BackupManifestUnsupported& e) {
  return fields("found", e.found, "supported", e.supported);
}
std::string debug_fields(const BackupEncryptionObjectCorrupt& e) { return fields("key", e.key); }
std::string debug_fields(const BackupEncryptionObjectMalformed& e) {
  return fields("key", e.key, "size", e.size, "minimum", e.minimum);
}
std::string debug_fields(const BackupEncryptionDeclarationInvalid& e) {
  return fields("reason", e.reason);
}
std::string debug_fields(const BackupDestinationFormatRetired& e) {
  return fields("found", e.found, "minimum", e.minimum);
}
std::string debug_fields(const BackupEncryptionUnportableParameters& e) {
  return fields("m_cost_kib", e.m_cost_kib, "floor_kib", e.floor_kib);
}
std::string debug_fields(const BackupEncryptionStateMismatch& e) {
  return fields("destination_state", e.destination_state, "expected", e.expected);
}
std::string debug_fields(const BackupKeyStoreChanged& e) {
  return fields("expected", e.expected, "answering", e.answering);
}
std::string debug_fields(const BackupKeyStorePolicyInvalid& e) { return fields("value", e.value); }
std::string debug_fields(const BackupKeyWitnessDamaged& e) {
  return fields("destination_id", e.destination_id, "reason", e.reason);
}
std::string debug_fields(const BackupGenerationUnreadable& e) {
  return fields("generation_id", e.generation_id, "reason", e.reason);
}
std::string debug_fields(const BackupGenerationIdInvalid& e) { return fields("reason", e.reason); }
std::string debug_fields(const BackupGenerationNotFound& e) {
  return fields("generation_id", e.generation_id);
}
std::string debug_fields(const BackupLastGeneration& e) {
  return fields("generation_id", e.generation_id);
}
std::string debug_fields(const BackupReclaimWatermarkInvalid& e) {
  return fields("reason", e.reason);
}
std::string debug_fields(const BackupReclaimWatermarkRegressed& e) {
  return fields("stored_reserved", e.stored_reserved, "stored_committed", e.stored_committed,
                "attempted_reserved", e.attempted_reserved, "attempted_committed",
                e.attempted_committed);
}
std::string debug_fields(const BackupReclaimListingIncomplete& e) {
  return fields("highest_seen", e.highest_seen, "highest_committed", e.highest_committed,
                "seen_count", e.seen_count, "live_committed", e.live_committed);
}

}  // namespace

constexpr std::array<std::string_view, 3> enum_words(RegistryFault) {
  return {"Malformed", "FutureSchema", "Io"};
}

std::string_view registry_fault_name(RegistryFault fault) { return word_of(fault); }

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
                   debug_value(e.parent_kind);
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
  return std::string(name()) + std::visit([](const auto& e) { return debug_fields(e); }, impl_->v);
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
