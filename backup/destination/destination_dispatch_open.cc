/*
 * Turns a destination reference into an open transport and, for the backup commands, into its
 * access state. Both public functions branch on folder path or registry entry; open_destination
 * then passes the transport through open_access and unlock, which wrap it in an envelope, hand it
 * back locked, or drop it and open a new one. The store and the declaration are each read twice,
 * since another command may change them in between. A Reopen holds references to its caller's
 * locals and is called only while that caller is still running.
 */
#include "backup/destination/destination_dispatch_open.h"

#include <functional>
#include <optional>
#include <utility>

#include "backup/destination/destination_dispatch_connect.h"
#include "backup/destination/folder_replica.h"
#include "backup/destination/key_witness.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/key_audit.h"
#include "backup/format/key_store.h"
#include "backup/format/key_unlock.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {

// Found is what falls through to none. Any further alternative of KeyLookup would do so as well,
// and unlock would then answer evicted for it, so a new one needs its own branch here.
std::optional<DestinationLockedReason> locked_reason(const KeyLookup& lookup) {
  if (std::holds_alternative<KeyLookup::Absent>(lookup.value)) {
    return DestinationLockedReason::no_entry;
  }
  if (std::holds_alternative<KeyLookup::Unavailable>(lookup.value)) {
    return DestinationLockedReason::store_unavailable;
  }
  if (std::holds_alternative<KeyLookup::Disabled>(lookup.value)) {
    return DestinationLockedReason::policy_disabled;
  }
  return std::nullopt;
}

namespace destination_dispatch_open_detail {

using destination::KeyWitness;
namespace key_witness = destination::key_witness;

// Opens the same destination once more (the same path, or the same
// connector's connect function).
template <class T>
using Reopen = std::function<SvcResult<T>()>;

template <class T>
DestinationAccess<T> locked(T transport, DestinationLockedReason reason) {
  return {typename DestinationAccess<T>::Locked{std::move(transport), reason}};
}

// The same destination, opened anew, locked because its remembered
// passphrase is gone: the answer holds no transport that did the failed work.
template <class T>
SvcResult<DestinationAccess<T>> reopen_evicted(const Reopen<T>& reopen) {
  // If this fails, the caller gets the reopen's error and not a locked answer, although the
  // passphrase may already be gone from the store.
  auto fresh = reopen();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return locked(std::move(*fresh), DestinationLockedReason::evicted);
}

// The remembered passphrase no longer opens the key: forget it (the store's
// answer does not matter: a copy left behind is found stale again next
// time) and say so.
template <class T>
SvcResult<DestinationAccess<T>> evict_stale(BackupSession& session, std::string_view destination_id,
                                            const Reopen<T>& reopen) {
  (void)session.key_store().remove(destination_id);
  // Emitted before the reopen, so the eviction is on record even if opening the destination again
  // fails.
  key_audit::emit_cache_evicted(destination_id, "stale");
  return reopen_evicted(reopen);
}

// Steps 6 to 8: the second lookup, the second reading and the unlock.
template <class T>
SvcResult<DestinationAccess<T>> unlock(BackupSession& session, T transport,
                                       std::string_view destination_id,
                                       const std::optional<std::string>& expected_backend,
                                       const Reopen<T>& reopen) {
  // open_access has dropped its copy of the passphrase by now, so it is fetched anew and lives
  // only in this function's locals.
  auto lookup = key_store::lookup_backup_key(session.passphrase_store_policy(), session.key_store(),
                                             destination_id, expected_backend);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  // Read again so that the key is unlocked against the declaration as it is now, not as it was
  // before the lookups.
  auto declaration = EncryptionDeclaration::read(transport);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  // open_access comes here only after it saw a declaration, so none now means that the destination
  // changed during the open. That is an error and not Plain, which would let a command go on in
  // the clear where encryption was expected.
  if (!*declaration) {
    return std::unexpected(svc_error::BackupEncryptionStateMismatch{"not encrypted", "encrypted"});
  }
  auto* found = std::get_if<KeyLookup::Found>(&lookup->value);
  // Forgotten by another command since the first lookup: nothing to evict.
  if (found == nullptr) return reopen_evicted(reopen);
  // The first star opens the result and the second the optional inside it; both were checked
  // above.
  auto key = backup_key::unlock_with_passphrase(**declaration, destination_id, found->secret,
                                                UnwrapSource::Cache);
  if (!key) {
    // Only a wrong key shows that the remembered passphrase is out of date. After any other error
    // it may still be right, so it stays in the store.
    if (key.error().template is<svc_error::BackupEncryptionWrongKey>()) {
      return evict_stale(session, destination_id, reopen);
    }
    return std::unexpected(std::move(key.error()));
  }
  // Checked after the unlock, so a stale passphrase is found and evicted even where the
  // declaration would fail this check.
  auto chunk_size = AeadDeclaration::check(**declaration);
  if (!chunk_size) return std::unexpected(std::move(chunk_size.error()));
  // The transport is moved only here, because the second declaration read still needed it. The
  // envelope gets its own copy of the key bytes.
  return DestinationAccess<T>{typename DestinationAccess<T>::Sealed{
      EnvelopeTransport<T>(std::move(transport), SecretBytes(key->bytes()), *chunk_size)}};
}

// Steps 2 to 8 over an opened transport of any kind.
template <class T>
SvcResult<DestinationAccess<T>> open_access(BackupSession& session, T transport,
                                            const Reopen<T>& reopen) {
  auto declaration = EncryptionDeclaration::read(transport);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  // Without a declaration the open ends before the witness or the passphrase store is touched.
  if (!*declaration)
    return DestinationAccess<T>{typename DestinationAccess<T>::Plain{std::move(transport)}};
  // An owned copy: the transport is moved into unlock below, while the id is still needed there.
  const std::string destination_id(transport.destination_id());
  const KeyWitness witness = key_witness::load(session.app_data_dir());
  auto first = key_witness::check_destination(session.passphrase_store_policy(),
                                              session.key_store(), destination_id, witness);
  if (!first) return std::unexpected(std::move(first.error()));
  if (auto reason = locked_reason(*first)) return locked(std::move(transport), *reason);
  // Only whether one was there counts; this copy goes (wiped) now.
  first->value = KeyLookup::Absent{};
  return unlock(session, std::move(transport), destination_id,
                witness.recorded_backend(destination_id), reopen);
}

void emit_opened(const TransportConnector& connector) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_opened",
                           {{"run_id", connector.run_id()},
                            {"entry_id", connector.entry_id()},
                            {"host", connector.host()},
                            {"kind", connector.kind_word()}});
}

// A transport of the connector's kind, built once more.
template <class T>
SvcResult<T> connect_again(const TransportConnector& connector) {
  // std::get throws if the kind is another one. T was taken from this connector's first transport,
  // so this relies on a connector giving the same kind each time.
  auto connected = connector.connect();
  if (!connected) return std::unexpected(std::move(connected.error()));
  return std::get<T>(std::move(*connected));
}

// The folder, refused when missing after this computer backed up to it.
SvcResult<FolderTransport> open_folder(const BackupSession& session,
                                       const DestinationPath& folder) {
  // The history is looked up on every call, so a reopen after an eviction is held to the same rule
  // as the first open.
  return destination::open_folder_replica(
      folder.path, destination::folder_history(session.app_data_dir(), folder.path));
}

SvcResult<OpenedDestination> open_path(BackupSession& session, const DestinationPath& folder) {
  auto transport = open_folder(session, folder);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // The type is spelled out because open_access deduces T from this argument too, and a bare
  // lambda would not match std::function.
  const Reopen<FolderTransport> reopen = [&session, &folder] {
    return open_folder(session, folder);
  };
  auto access = open_access(session, std::move(*transport), reopen);
  if (!access) return std::unexpected(std::move(access.error()));
  return OpenedDestination(std::move(*access));
}

SvcResult<OpenedDestination> open_registered(BackupSession& session,
                                             const RegisteredDestination& entry,
                                             std::string_view operation,
                                             const HttpAgentSeams& agent_seams) {
  // The connector outlives the first transport: the reopen connects through it again, and the
  // event takes its fields from it.
  auto connector = connect_transport(session, entry.entry_id, operation, agent_seams);
  if (!connector) return std::unexpected(std::move(connector.error()));
  auto connected = connector->connect();
  if (!connected) return std::unexpected(std::move(connected.error()));
  // Each kind has its own T, but std::visit needs one return type for all of them, so the lambda
  // names it.
  auto opened = std::visit(
      [&](auto& transport) -> SvcResult<OpenedDestination> {
        using T = std::remove_cvref_t<decltype(transport)>;
        const Reopen<T> reopen = [&connector] { return connect_again<T>(*connector); };
        auto access = open_access(session, std::move(transport), reopen);
        if (!access) return std::unexpected(std::move(access.error()));
        return OpenedDestination(std::move(*access));
      },
      *connected);
  // A locked destination is a value and not an error, so it is reported as opened just like Plain
  // and Sealed. A failed unlock emits nothing here.
  if (opened) emit_opened(*connector);
  return opened;
}

}  // namespace destination_dispatch_open_detail

SvcResult<OpenedDestination> open_destination(BackupSession& session,
                                              const DestinationRef& destination,
                                              std::string_view operation,
                                              const HttpAgentSeams& agent_seams) {
  using namespace destination_dispatch_open_detail;
  if (const auto* folder = std::get_if<DestinationPath>(&destination)) {
    return open_path(session, *folder);
  }
  // With the folder case gone, std::get would throw on anything but a registry entry, so a new
  // kind of reference needs its own branch above.
  return open_registered(session, std::get<RegisteredDestination>(destination), operation,
                         agent_seams);
}

SvcResult<UnkeyedDestination> open_destination_unkeyed(BackupSession& session,
                                                       const DestinationRef& destination,
                                                       std::string_view operation,
                                                       const HttpAgentSeams& agent_seams) {
  using namespace destination_dispatch_open_detail;
  if (const auto* folder = std::get_if<DestinationPath>(&destination)) {
    auto transport = open_folder(session, *folder);
    if (!transport) return std::unexpected(std::move(transport.error()));
    return UnkeyedDestination(std::move(*transport));
  }
  const auto& entry = std::get<RegisteredDestination>(destination);
  auto connector = connect_transport(session, entry.entry_id, operation, agent_seams);
  if (!connector) return std::unexpected(std::move(connector.error()));
  auto connected = connector->connect();
  if (!connected) return std::unexpected(std::move(connected.error()));
  // No step after this one can answer an error, so the event goes out as soon as the connection
  // stands.
  emit_opened(*connector);
  return std::visit([](auto& transport) { return UnkeyedDestination(std::move(transport)); },
                    *connected);
}

}  // namespace qm::destination_dispatch
