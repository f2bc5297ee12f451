// Connecting a saved destination: a registry entry (an object store or a
// paired host) named by its id becomes a TransportConnector, the reusable
// way one backup or encryption operation builds its transports.
//
// connect_transport reads the registry and the entry, fixes the operation's
// run id, writes `backup_destination_open_intent`, reads the stored
// credential and makes one first connection: it reads the destination's
// identity marker ".quillmark-backup-destination.json" (writing one, then
// reading it back, when there is none) and records the marker's destination
// id on the entry. A changed identity is recorded and reported, never
// refused: the marker's id is the one every later step uses.
//
// Audit events, in this order when they happen:
//   backup_destination_open_intent        INFO  run_id, entry_id, [bucket,]
//                                               host, kind, location, operation
//   backup_key_store_unavailable          WARN  entry_id, backend, reason
//                                               [, namespace "quillmark_host"]
//   backup_destination_identity_adopted   WARN  run_id, entry_id,
//                                               adopted_destination_id,
//                                               discarded_destination_id
//   backup_destination_identity_changed   WARN  run_id, entry_id,
//                                               cached_destination_id,
//                                               marker_destination_id
//   backup_destination_pairing_forgotten  WARN  (refused_pairing.h)
// on "quillmark.bundle_lifecycle" (INFO) and "..._failed" (WARN), beside the
// transports' own request events. No other event marks a failed connect, and no
// secret reaches an event or an error.
//
// Credentials are read from the session's credential store under the entry
// id, afresh for the first connection and for every transport the
// connector builds; they stay in secure memory.
//
// What differs by kind is the kind's own (kind_list.h): its first
// connection (`connect_first`), its connect function (connect_object_store
// in object_store_kind.h, connect_host in host_kind.h) with what it captures
// (ObjectStoreConnect, HostConnect), and the reading of its stored secret
// (load_object_store_credential; load_host_secret, with the host's
// host_address and stored_pin).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "backup/destination/destination_dispatch_connect_steps.h"
#include "backup/destination/kind_list.h"
#include "backup/format/backup_session.h"
#include "backup/format/credential_store.h"
#include "backup/format/object_store_credential.h"
#include "backup/format/secret_bytes.h"
#include "backup/transport/endpoint.h"
#include "backup/transport/fingerprint.h"
#include "backup/transport/host_transport.h"
#include "backup/transport/http_agent.h"
#include "backup/transport/object_store_transport.h"
#include "errors/error.h"
#include "platform/clock.h"

namespace qm::destination_dispatch {

// A saved destination's transport, of its kind.
using ConnectedTransport = SavedTransports::into<std::variant>;

// The result of a successful connect, owned by the caller for one
// operation. connect() may be called any number of times; each call builds
// an independent transport bound to run_id().
class TransportConnector {
 public:
  // What the connect function of each saved kind captured (kind_list.h):
  // ObjectStoreConnect or HostConnect.
  using Connect = SavedKinds::each<ConnectOf>::into<std::variant>;

  TransportConnector(Connect connect, std::string host)
      : connect_(std::move(connect)), host_(std::move(host)) {}

  // The kind's connect function (connect_object_store or connect_host) on
  // the captured values.
  SvcResult<ConnectedTransport> connect() const;

  // The captured values, read by the connect function.
  const Connect& captured() const { return connect_; }
  const std::string& run_id() const;
  const std::string& entry_id() const;
  // An object store's base URL without "https://" (bucket + "." + endpoint
  // under virtual-hosted addressing); a paired host's canonical address.
  const std::string& host() const { return host_; }
  // The kind's word in events: "object_store" or "quillmark_host".
  std::string_view kind_word() const;

 private:
  Connect connect_;
  std::string host_;
};

// What the connect asks of every saved kind K, beyond SavedKind: its first
// connection, whose captures the connector keeps, and its connect function,
// which the connector calls for each new transport.
template <class K>
concept ConnectableKind =
    SavedKind<K> && requires(BackupSession& session, const typename K::Location& at,
                             const typename K::Connect& captured, const HttpAgentSeams& seams) {
      {
        K::connect_first(session, std::string_view(), at, std::string(), std::string_view(), seams)
      } -> std::same_as<SvcResult<FirstConnection<typename K::Connect>>>;
      { K::connect(captured) } -> std::same_as<SvcResult<typename K::Transport>>;
    };

#define QM_CHECK_CONNECTABLE_KIND(K) \
  static_assert(ConnectableKind<K>, #K " connects as every saved kind does (kind_list.h)");
QM_SAVED_DESTINATION_KINDS(QM_CHECK_CONNECTABLE_KIND)
#undef QM_CHECK_CONNECTABLE_KIND

// The operation's run id: `operation`, "-", this process's id, "-", the
// nanoseconds since the Unix epoch cut to whole 100-nanosecond units (so it
// always ends in "00"; 0 before 1970), numbers in decimal.
std::string make_run_id(std::string_view operation, const Clock& clock = system_clock());

// Connects the entry `entry_id` (compared byte for byte; the first match)
// for `operation`. Fails with the first failure:
//   the registry's own error when it cannot be read;
//   BackupDestinationNotRegistered, before any event;
//   BackupCredentialMissing (no credential stored, or the store failed);
//   BackupCredentialInvalid for an unusable stored secret access key;
//   DestinationUnavailable for a location the transport refuses, a host
//     address or pin that does not read (host_address, stored_pin), and
//     every failed exchange;
//   DestinationMarkerMalformed for a marker that does not read, or one that
//     was written and could not be read back;
//   DestinationPairingNotRecorded when a paired host refused to record the
//     pairing, which is then forgotten here (refused_pairing.h).
// A marker written before a later failure stays at the destination; the
// registry is changed only by the identity record.
SvcResult<TransportConnector> connect_transport(BackupSession& session, std::string_view entry_id,
                                                std::string_view operation,
                                                const HttpAgentSeams& agent_seams = {});

// Records on the entry `entry_id` the destination id its marker carries,
// on a fresh read of the registry inside DestinationRegistry::edit_file, so
// that a save or removal made while the marker was being read is kept. A
// CreatedButDiffers outcome first reports the adopted identity; a cached id
// that differed is reported as changed. The file is saved when this
// connection wrote a marker or the cached id changed (it had none or
// another), and only when the entry is still there. A failed read or save
// is dropped: the connect goes on.
void record_identity(const std::filesystem::path& app_data, std::string_view entry_id,
                     std::string_view marker_destination_id, const MarkerOutcome& outcome,
                     std::string_view run_id);

}  // namespace qm::destination_dispatch
