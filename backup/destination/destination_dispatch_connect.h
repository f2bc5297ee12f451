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
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "backup/destination/destination_kinds.h"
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

// What the connect function of an object store captured. The session is the
// process's and outlives every connector.
struct ObjectStoreConnect {
  std::string destination_id;  // the marker's
  ObjectStoreLocation location;
  std::string entry_id;
  std::string run_id;
  BackupSession* session = nullptr;
  // What each new HTTP agent is given: empty in the program, a test store's
  // certificate authority and name resolution in tests.
  HttpAgentSeams agent_seams;
};

// What the connect function of a paired host captured.
struct HostConnect {
  std::string destination_id;  // the marker's
  std::string address;         // the canonical "a.b.c.d:port" or "[v6]:port"
  std::string entry_id;
  std::string run_id;
  BackupSession* session = nullptr;
  CertificatePin pin;
};

// A new object-store transport with the captured run bound: the credential
// read again, a new agent. Failures of the credential and of the transport's
// checks are answered as they are.
SvcResult<ObjectStoreTransport> connect_object_store(const ObjectStoreConnect& captured);
// A new host transport with the captured run bound: the shared secret read
// again, a new configuration trusting the captured pin.
SvcResult<HostTransport> connect_host(const HostConnect& captured);

// A saved destination's transport, of its kind.
using ConnectedTransport = SavedTransports::into<std::variant>;

// The result of a successful connect, owned by the caller for one
// operation. connect() may be called any number of times; each call builds
// an independent transport bound to run_id().
class TransportConnector {
 public:
  using Connect = std::variant<ObjectStoreConnect, HostConnect>;

  TransportConnector(Connect connect, std::string host)
      : connect_(std::move(connect)), host_(std::move(host)) {}

  SvcResult<ConnectedTransport> connect() const;

  // The captured values, read by the connect function.
  const Connect& captured() const { return connect_; }
  bool is_object_store() const { return std::holds_alternative<ObjectStoreConnect>(connect_); }
  const std::string& run_id() const;
  const std::string& entry_id() const;
  // An object store's base URL without "https://" (bucket + "." + endpoint
  // under virtual-hosted addressing); a paired host's canonical address.
  const std::string& host() const { return host_; }
  // "object_store" or "quillmark_host".
  std::string_view kind_word() const;

 private:
  Connect connect_;
  std::string host_;
};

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

// The stored credential of `entry_id`. None stored:
// BackupCredentialMissing. The store failing: backup_key_store_unavailable
// {entry_id, backend, reason}, then BackupCredentialMissing.
SvcResult<ObjectStoreCredential> load_object_store_credential(DestinationCredentialStore& store,
                                                              std::string_view entry_id);
// The same for a paired host's shared secret; its event adds
// namespace "quillmark_host".
SvcResult<SecretBytes> load_host_secret(DestinationCredentialStore& store,
                                        std::string_view entry_id);

inline constexpr std::string_view kAddressNotUsable =
    "this Quillmark host is not recorded as an address and port";
inline constexpr std::string_view kPinNotUsable =
    "this Quillmark host has no usable certificate pin recorded";

// A stored host address, trimmed of Unicode white space, read as an IP
// literal and a port and written back in its canonical form; anything else
// is DestinationUnavailable kAddressNotUsable.
SvcResult<std::string> host_address(std::string_view stored);
// A stored fingerprint, trimmed, read as a pin (white space and "-"
// ignored, digits of either case, exactly 32 bytes); anything else is
// DestinationUnavailable kPinNotUsable, whatever the reason.
SvcResult<CertificatePin> stored_pin(std::string_view stored);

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
