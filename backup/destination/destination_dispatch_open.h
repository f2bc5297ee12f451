// Opening the destination a backup or encryption request names: a folder by
// its path, or a saved object store or paired host by its registry entry.
//
// `open_destination` (the backup commands) opens the transport, reads
// whether the destination is encrypted and, when it is, tries to unlock its
// backup key with the passphrase this computer remembers for it. The answer
// names the transport kind and its access state: Plain (no declaration),
// Sealed (the key unlocked: an EnvelopeTransport holding it) or Locked with
// the reason. A locked destination is a state, not an error.
// `open_destination_unkeyed` (the encryption commands, which handle the key
// themselves) only opens the transport and never reads the declaration.
//
// Every key lookup, witness check and eviction uses the destination id of
// the destination's marker, never the registry entry id. A destination whose
// marker copies another's id therefore tries (and, on a wrong key, evicts)
// that other destination's remembered passphrase; the eviction is audited
// with the id.
//
// Nothing is remembered here: no passphrase, key or witness record. Lasting
// effects are the connect step's (marker, registry identity, its events), the
// eviction of a stale passphrase and these events on
// "quillmark.bundle_lifecycle":
//   backup_key_cache_evicted   destination_id, reason "stale"
//   backup_destination_opened  run_id, entry_id, host, kind (saved
//                              destinations only)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "backup/destination/destination_ref.h"
#include "backup/destination/kind_list.h"
#include "backup/format/backup_session.h"
#include "backup/format/envelope_transport.h"
#include "backup/transport/http_agent.h"
#include "errors/error.h"
#include "records/record.h"

namespace qm {

// The transport of one destination kind and whether its objects can be
// used: in the clear, through the envelope, or not at all (locked).
template <class T>
struct DestinationAccess {
  struct Plain {
    T transport;
  };
  // Lends its key to the engine for the object-name key; wiped when dropped.
  struct Sealed {
    EnvelopeTransport<T> transport;
  };
  struct Locked {
    T transport;
    DestinationLockedReason reason;
  };
  std::variant<Plain, Sealed, Locked> state;

  // The transport's destination id, in every state.
  std::string destination_id() {
    return std::visit(
        [](auto& s) {
          if constexpr (requires { s.transport.inner(); }) {
            return std::string(s.transport.inner().destination_id());
          } else {
            return std::string(s.transport.destination_id());
          }
        },
        state);
  }
};

// The result of open_destination, owned by the caller for one command: one
// alternative per destination kind (kind_list.h).
struct OpenedDestination : DestinationTransports::each<DestinationAccess>::into<std::variant> {
  using variant::variant;
  std::string destination_id() {
    return std::visit([](auto& access) { return access.destination_id(); }, *this);
  }
};

// The result of open_destination_unkeyed: the bare transport of its kind.
struct UnkeyedDestination : DestinationTransports::into<std::variant> {
  using variant::variant;
  std::string destination_id() {
    return std::visit([](auto& transport) { return std::string(transport.destination_id()); },
                      *this);
  }
};

// The operation each command opens its destination for: the first part of
// a saved destination's run id and the `operation` of its open intent.
namespace destination_operation {
// open_destination
inline constexpr std::string_view kBackup = "backup";
inline constexpr std::string_view kVerify = "verify";
inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kRestore = "restore";
inline constexpr std::string_view kReconcile = "reconcile";
// open_destination_unkeyed
inline constexpr std::string_view kUnlock = "unlock";
inline constexpr std::string_view kBeginEncryption = "begin_encryption";
inline constexpr std::string_view kEncryptionState = "encryption_state";
inline constexpr std::string_view kRotate = "rotate";
inline constexpr std::string_view kRotateCode = "rotate_code";
inline constexpr std::string_view kUnlockCode = "unlock_code";
inline constexpr std::string_view kCheckCode = "check_code";
inline constexpr std::string_view kConfirmEncryption = "confirm_encryption";
// The second open of confirm_backup_encryption, which writes the declaration.
inline constexpr std::string_view kEstablishEncryption = "establish_encryption";
}  // namespace destination_operation

namespace destination_dispatch {

// Why a lookup of the remembered passphrase (key_witness::check_destination)
// leaves the destination locked: no_entry, store_unavailable or
// policy_disabled; none when it found one.
std::optional<DestinationLockedReason> locked_reason(const KeyLookup& lookup);

// Opens `destination` for `operation`, in this order, each failure ending
// the open with its error (everything made so far dropped):
//   1. The transport: destination::open_folder_replica, or connect_transport
//      and its connect function once.
//   2. The declaration read (its error as it is); absent: Plain.
//   3. The key witness loaded from the application's folder (the load never
//      fails).
//   4. The passphrase store checked against the witness for the destination
//      id: BackupKeyStoreChanged, BackupKeyWitnessDamaged.
//   5. Nothing found there: Locked no_entry, store_unavailable or
//      policy_disabled.
//   6. The passphrase looked up again under the backend the witness records
//      (its error as it is).
//   7. The declaration read again: gone is BackupEncryptionStateMismatch
//      "not encrypted"/"encrypted".
//   8. The unlock: nothing found by step 6 is Locked evicted; else the key
//      unlocked (remembered source) and AeadDeclaration::check: Sealed. A
//      wrong key deletes the remembered passphrase, emits
//      backup_key_cache_evicted "stale", opens the transport anew (its error
//      as it is) and answers Locked evicted; any other unlock or check error
//      fails the open.
// A saved destination then emits backup_destination_opened. Every copy of
// the remembered passphrase is wiped on every path.
SvcResult<OpenedDestination> open_destination(BackupSession& session,
                                              const DestinationRef& destination,
                                              std::string_view operation,
                                              const HttpAgentSeams& agent_seams = {});

// Opens only the transport, as step 1 above (a saved destination emitting
// backup_destination_opened); reads no declaration and touches no key.
SvcResult<UnkeyedDestination> open_destination_unkeyed(BackupSession& session,
                                                       const DestinationRef& destination,
                                                       std::string_view operation,
                                                       const HttpAgentSeams& agent_seams = {});

}  // namespace destination_dispatch
}  // namespace qm
