// The S3-compatible object store as a kind of saved destination
// (kind_list.h): where one is (its registry row's location), what its
// connector captures, its words, and what the registry, the credential
// state and the connect ask of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backup/destination/destination_dispatch_connect_steps.h"
#include "backup/format/credential_store.h"
#include "backup/format/object_store_credential.h"
#include "backup/transport/endpoint.h"
#include "backup/transport/http_agent.h"
#include "backup/transport/object_store_transport.h"
#include "errors/error.h"
#include "records/json_writer.h"
#include "records/record.h"

namespace qm {

class BackupSession;
struct ObjectStoreKind;

namespace destination {

// How an object store names a bucket in its URLs: the transport's word set,
// stored as its words ("virtual-hosted", "path"), matched exactly.
using qm::ObjectStoreAddressing;

// A saved object store. Texts are kept as entered.
struct ObjectStoreLocation {
  using Kind = ObjectStoreKind;
  std::string bucket;
  std::string region;
  std::string host;  // the endpoint's host name
  ObjectStoreAddressing addressing = ObjectStoreAddressing::VirtualHosted;

  static constexpr auto kRecord = records::record<ObjectStoreLocation>(
      "ObjectStore", records::field("bucket", &ObjectStoreLocation::bucket),
      records::field("region", &ObjectStoreLocation::region),
      records::field("host", &ObjectStoreLocation::host),
      records::field("addressing", &ObjectStoreLocation::addressing));
  friend bool operator==(const ObjectStoreLocation&, const ObjectStoreLocation&) = default;
};

}  // namespace destination

namespace destination_dispatch {

// What the connect function of an object store captured. The session is the
// process's and outlives every connector.
struct ObjectStoreConnect {
  using Kind = ObjectStoreKind;
  std::string destination_id;  // the marker's
  ObjectStoreLocation location;
  std::string entry_id;
  std::string run_id;
  BackupSession* session = nullptr;
  // What each new HTTP agent is given: empty in the program, a test store's
  // certificate authority and name resolution in tests.
  HttpAgentSeams agent_seams;
};

// A new object-store transport with the captured run bound: the credential
// read again, a new agent. Failures of the credential and of the transport's
// checks are answered as they are.
SvcResult<ObjectStoreTransport> connect_object_store(const ObjectStoreConnect& captured);

// The stored credential of `entry_id`. None stored:
// BackupCredentialMissing. The store failing: backup_key_store_unavailable
// {entry_id, backend, reason}, then BackupCredentialMissing.
SvcResult<ObjectStoreCredential> load_object_store_credential(DestinationCredentialStore& store,
                                                              std::string_view entry_id);

}  // namespace destination_dispatch

struct ObjectStoreKind {
  using Transport = ObjectStoreTransport;
  using Location = destination::ObjectStoreLocation;
  using Connect = destination_dispatch::ObjectStoreConnect;

  static constexpr std::string_view kStoredWord = "object-store";
  static constexpr std::string_view kReplyWord = "object_store";
  static constexpr std::string_view kEventWord = "object_store";

  // Whether its bucket, region and host are each not empty once trimmed.
  static bool is_usable(const Location& at);
  static FixedText unusable_reason(const Location& at);
  // The bucket, then the region, then the host.
  static std::optional<FixedText> control_character_refusal(const Location& at);
  // "bucket", "region", "host", "addressing".
  static void write_row_fields(records::JsonWriter& writer, const Location& at);
  // The host, "/" and the bucket.
  static std::string location_text(const Location& at);
  // The access key pair stored under the entry id.
  static auto read_secret(DestinationCredentialStore& store, std::string_view entry_id) {
    return store.get_object_store_credential(entry_id);
  }
  // Forgets that key pair; forgetting none is done.
  static KeyStoreResult<void> forget_secret(DestinationCredentialStore& store,
                                            std::string_view entry_id) {
    return store.delete_object_store_credential(entry_id);
  }
  // The removal events' keys for that key pair: its state before, and
  // whether it was forgotten.
  static constexpr std::string_view kSecretStateKey = "credential_state";
  static constexpr std::string_view kSecretForgottenKey = "credential_forgotten";

  // The first connection of a connect (destination_dispatch_connect.h):
  // the open intent, a transport under a provisional id that reads the
  // marker (writing one, then reading it back, when there is none); what
  // the connector will capture, with the marker's id.
  static SvcResult<destination_dispatch::FirstConnection<Connect>> connect_first(
      BackupSession& session, std::string_view entry_id, const Location& at, std::string run_id,
      std::string_view operation, const HttpAgentSeams& agent_seams);
  static constexpr auto connect = &destination_dispatch::connect_object_store;
};

}  // namespace qm
