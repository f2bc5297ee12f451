// The paired host (another computer running quillmark-host) as a kind of
// saved destination (kind_list.h): where one is (its registry row's
// location), what its connector captures, its words, and what the registry,
// the credential state and the connect ask of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backup/destination/destination_dispatch_connect_steps.h"
#include "backup/format/credential_store.h"
#include "backup/format/secret_bytes.h"
#include "backup/transport/fingerprint.h"
#include "backup/transport/host_transport.h"
#include "backup/transport/http_agent.h"
#include "errors/error.h"
#include "records/json_writer.h"
#include "records/record.h"

namespace qm {

class BackupSession;
struct HostKind;

namespace destination {

// A paired host: an IP address and port, and the pin of its certificate as
// 64 hexadecimal digits. Texts are kept as entered.
struct HostLocation {
  using Kind = HostKind;
  std::string address;
  std::string fingerprint;

  static constexpr auto kRecord =
      records::record<HostLocation>("Host", records::field("address", &HostLocation::address),
                                    records::field("fingerprint", &HostLocation::fingerprint));
  friend bool operator==(const HostLocation&, const HostLocation&) = default;
};

}  // namespace destination

namespace destination_dispatch {

// What the connect function of a paired host captured.
struct HostConnect {
  using Kind = HostKind;
  std::string destination_id;  // the marker's
  std::string address;         // the canonical "a.b.c.d:port" or "[v6]:port"
  std::string entry_id;
  std::string run_id;
  BackupSession* session = nullptr;
  CertificatePin pin;
};

// A new host transport with the captured run bound: the shared secret read
// again, a new configuration trusting the captured pin.
SvcResult<HostTransport> connect_host(const HostConnect& captured);

// The stored shared secret of `entry_id`. None stored:
// BackupCredentialMissing. The store failing: backup_key_store_unavailable
// {entry_id, backend, reason, namespace "quillmark_host"}, then
// BackupCredentialMissing.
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

}  // namespace destination_dispatch

struct HostKind {
  using Transport = HostTransport;
  using Location = destination::HostLocation;
  using Connect = destination_dispatch::HostConnect;

  static constexpr std::string_view kStoredWord = "host";
  static constexpr std::string_view kReplyWord = "host";
  // Also the namespace of a failed read of its secret
  // (backup_key_store_unavailable).
  static constexpr std::string_view kEventWord = "quillmark_host";

  // Whether an address, trimmed, reads as an IP literal and a port.
  static bool address_is_usable(std::string_view address);
  // Whether its address is usable and its trimmed fingerprint reads as a
  // certificate pin.
  static bool is_usable(const Location& at);
  static FixedText unusable_reason(const Location& at);
  // The address, then the fingerprint.
  static std::optional<FixedText> control_character_refusal(const Location& at);
  // "address", "fingerprint".
  static void write_row_fields(records::JsonWriter& writer, const Location& at);
  // The address as stored.
  static std::string location_text(const Location& at);
  // The shared secret stored under the entry id.
  static auto read_secret(DestinationCredentialStore& store, std::string_view entry_id) {
    return store.get_host_secret(entry_id);
  }
  // Forgets that secret; forgetting none is done.
  static KeyStoreResult<void> forget_secret(DestinationCredentialStore& store,
                                            std::string_view entry_id) {
    return store.delete_host_secret(entry_id);
  }
  // The removal events' keys for that secret: its state before, and
  // whether it was forgotten.
  static constexpr std::string_view kSecretStateKey = "host_pairing_state";
  static constexpr std::string_view kSecretForgottenKey = "host_pairing_forgotten";

  // The first connection of a connect (destination_dispatch_connect.h):
  // the open intent, the address, secret and pin read, the host's marker
  // ensured; what the connector will capture, with the marker's id.
  static SvcResult<destination_dispatch::FirstConnection<Connect>> connect_first(
      BackupSession& session, std::string_view entry_id, const Location& at, std::string run_id,
      std::string_view operation, const HttpAgentSeams& agent_seams);
  static constexpr auto connect = &destination_dispatch::connect_host;
};

}  // namespace qm
