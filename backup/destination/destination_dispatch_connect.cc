// Connecting a saved destination: the entry read, the open announced, the
// first connection's marker step, the identity recorded, the connector made.
#include "backup/destination/destination_dispatch_connect.h"

#include <unistd.h>

#include <array>
#include <span>
#include <utility>

#include "backup/destination/destination_registry.h"
#include "backup/destination/refused_pairing.h"
#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "backup/objects/object_key.h"
#include "backup/transport/host_address.h"
#include "backup/transport/host_tls.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {
namespace destination_dispatch_connect_detail {

using destination::DestinationRegistry;
using destination::StoredEntry;

constexpr std::string_view kObjectStoreWord = "object_store";
constexpr std::string_view kHostWord = "quillmark_host";
constexpr std::string_view kNotReadBack =
    "the identity marker was written and could not be read back";

// What the first connection found: the marker's id and how it came to be.
struct MarkedIdentity {
  std::string destination_id;
  MarkerOutcome outcome;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A credential read: the value, or BackupCredentialMissing for none and for
// a store that failed, which is reported first (`namespace` for a host).
template <class Value>
SvcResult<Value> stored_or_missing(std::expected<std::optional<Value>, KeyStoreFailure> read,
                                   std::string_view entry_id, std::string_view space) {
  if (!read) {
    const std::array<audit_emit::AuditField, 4> fields = {{
        {"entry_id", entry_id},
        {"backend", read.error().backend},
        {"reason", key_store_failure_word(read.error().kind)},
        {"namespace", space},
    }};
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_key_store_unavailable",
                             audit_emit::Fields(fields).first(space.empty() ? 3 : 4));
    return std::unexpected(svc_error::BackupCredentialMissing{});
  }
  if (!*read) return std::unexpected(svc_error::BackupCredentialMissing{});
  return std::move(**read);
}

ObjectStoreLocation location_of(const destination::ObjectStoreLocation& stored) {
  return {stored.bucket, stored.region, stored.host, stored.addressing};
}

void emit_open_intent(std::string_view run_id, std::string_view entry_id,
                      const destination::ObjectStoreLocation& stored, std::string_view operation) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_open_intent",
                           {{"run_id", run_id},
                            {"entry_id", entry_id},
                            {"bucket", stored.bucket},
                            {"host", stored.host},
                            {"kind", kObjectStoreWord},
                            {"location", stored.host + "/" + stored.bucket},
                            {"operation", operation}});
}

void emit_open_intent(std::string_view run_id, std::string_view entry_id,
                      const destination::HostLocation& stored, std::string_view operation) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_open_intent",
                           {{"run_id", run_id},
                            {"entry_id", entry_id},
                            {"host", stored.address},
                            {"kind", kHostWord},
                            {"location", stored.address},
                            {"operation", operation}});
}

// The marker's destination id, read strictly.
SvcResult<std::string> marker_id(const std::vector<std::uint8_t>& bytes) {
  return DestinationMarker::parse(text_of(bytes));
}

// Reads the marker, or writes one under a new identity and reads it back:
// whoever's marker is read back is the destination's identity.
SvcResult<MarkedIdentity> read_or_write_marker(const ObjectStoreTransport& store) {
  const auto key = ObjectKey::parse(std::string(DestinationMarker::kObjectKey));
  if (!key) return std::unexpected(key.error());
  auto found = store.get_if_present(*key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) {
    auto id = marker_id(**found);
    if (!id) return std::unexpected(std::move(id.error()));
    return MarkedIdentity{std::move(*id), {MarkerOutcome::Existing{}}};
  }

  std::string written = new_uuid_v4();
  auto marker = DestinationMarker::to_json(written);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (auto put = store.put(*key, bytes_of(*marker)); !put) {
    return std::unexpected(std::move(put.error()));
  }
  auto back = store.get_if_present(*key);
  if (!back) return std::unexpected(std::move(back.error()));
  if (!*back) {
    return std::unexpected(svc_error::DestinationMarkerMalformed{std::string(kNotReadBack)});
  }
  auto id = marker_id(**back);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id == written) return MarkedIdentity{std::move(*id), {MarkerOutcome::Created{}}};
  return MarkedIdentity{std::move(*id), {MarkerOutcome::CreatedButDiffers{std::move(written)}}};
}

// A copy of the entry: the registry itself is not kept, since the identity
// record reads the file afresh.
SvcResult<StoredEntry> registered_entry(const std::filesystem::path& app_data,
                                        std::string_view entry_id) {
  auto registry = DestinationRegistry::load(app_data);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const StoredEntry* found = registry->find(entry_id);
  if (!found) return std::unexpected(svc_error::BackupDestinationNotRegistered{});
  return *found;
}

SvcResult<TransportConnector> connect_entry(BackupSession& session, const StoredEntry& entry,
                                            const destination::ObjectStoreLocation& stored,
                                            std::string run_id, std::string_view operation,
                                            const HttpAgentSeams& agent_seams) {
  emit_open_intent(run_id, entry.id, stored, operation);
  // The first connection is the connect function's, under a provisional id
  // until the marker is read.
  ObjectStoreConnect captured{.destination_id = new_uuid_v4(),
                              .location = location_of(stored),
                              .entry_id = entry.id,
                              .run_id = std::move(run_id),
                              .session = &session,
                              .agent_seams = agent_seams};
  auto first = connect_object_store(captured);
  if (!first) return std::unexpected(std::move(first.error()));
  auto marked = read_or_write_marker(*first);
  first->unbind_run();
  if (!marked) return std::unexpected(std::move(marked.error()));

  record_identity(session.app_data_dir(), entry.id, marked->destination_id, marked->outcome,
                  captured.run_id);
  captured.destination_id = std::move(marked->destination_id);
  return TransportConnector(std::move(captured), transport::strip_https(first->base_url()));
}

SvcResult<TransportConnector> connect_entry(BackupSession& session, const StoredEntry& entry,
                                            const destination::HostLocation& stored,
                                            std::string run_id, std::string_view operation,
                                            const HttpAgentSeams&) {
  emit_open_intent(run_id, entry.id, stored, operation);
  auto address = host_address(stored.address);
  if (!address) return std::unexpected(std::move(address.error()));
  auto secret = load_host_secret(session.credential_store(), entry.id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto pin = stored_pin(stored.fingerprint);
  if (!pin) return std::unexpected(std::move(pin.error()));
  auto tls = host_tls::pinned_config(*pin);
  if (!tls) return std::unexpected(std::move(tls.error()));
  const SecretBytes signed_with = secret->clone();
  auto opened = HostTransport::ensure_marker(*address, std::move(*secret), std::move(*tls), run_id);
  if (!opened) {
    forget_refused_pairing(session, opened.error(), {entry.id, stored, signed_with, run_id});
    return std::unexpected(std::move(opened.error()));
  }

  const std::string& destination_id = opened->first.destination_id();
  record_identity(session.app_data_dir(), entry.id, destination_id, opened->second, run_id);
  HostConnect captured{destination_id, *address, entry.id, std::move(run_id), &session, *pin};
  return TransportConnector(std::move(captured), *address);
}

}  // namespace destination_dispatch_connect_detail

using namespace destination_dispatch_connect_detail;

SvcResult<ObjectStoreTransport> connect_object_store(const ObjectStoreConnect& captured) {
  auto credential =
      load_object_store_credential(captured.session->credential_store(), captured.entry_id);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto key = SecretAccessKey::from_stored(std::move(*credential));
  if (!key) return std::unexpected(std::move(key.error()));
  auto made =
      ObjectStoreTransport::create(captured.destination_id, captured.location, std::move(*key),
                                   transport::build_http_agent(captured.agent_seams));
  if (!made) return std::unexpected(std::move(made.error()));
  made->bind_run(captured.run_id);
  return made;
}

SvcResult<HostTransport> connect_host(const HostConnect& captured) {
  auto secret = load_host_secret(captured.session->credential_store(), captured.entry_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto config = host_tls::client_config(captured.pin);
  if (!config) return std::unexpected(std::move(config.error()));
  auto made = HostTransport::create(captured.address, std::move(*secret), captured.destination_id,
                                    std::make_shared<const HostTlsConfig>(std::move(*config)));
  if (!made) return std::unexpected(std::move(made.error()));
  made->bind_run(captured.run_id);
  return made;
}

SvcResult<ConnectedTransport> TransportConnector::connect() const {
  return std::visit(
      [](const auto& captured) -> SvcResult<ConnectedTransport> {
        if constexpr (std::is_same_v<std::decay_t<decltype(captured)>, ObjectStoreConnect>) {
          return connect_object_store(captured);
        } else {
          return connect_host(captured);
        }
      },
      connect_);
}

const std::string& TransportConnector::run_id() const {
  return std::visit([](const auto& captured) -> const std::string& { return captured.run_id; },
                    connect_);
}

const std::string& TransportConnector::entry_id() const {
  return std::visit([](const auto& captured) -> const std::string& { return captured.entry_id; },
                    connect_);
}

std::string_view TransportConnector::kind_word() const {
  return is_object_store() ? kObjectStoreWord : kHostWord;
}

std::string make_run_id(std::string_view operation, const Clock& clock) {
  // The precise clock is kept in 100-nanosecond units.
  const std::int64_t nanos = unix_nanoseconds(clock) / 100 * 100;
  return svc_error::concat(operation, "-", static_cast<std::int64_t>(::getpid()), "-", nanos);
}

SvcResult<TransportConnector> connect_transport(BackupSession& session, std::string_view entry_id,
                                                std::string_view operation,
                                                const HttpAgentSeams& agent_seams) {
  auto found = registered_entry(session.app_data_dir(), entry_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const StoredEntry& entry = *found;
  std::string run_id = make_run_id(operation);
  return std::visit(
      [&](const auto& location) {
        return connect_entry(session, entry, location, std::move(run_id), operation, agent_seams);
      },
      entry.location);
}

SvcResult<ObjectStoreCredential> load_object_store_credential(DestinationCredentialStore& store,
                                                              std::string_view entry_id) {
  return stored_or_missing(store.get_object_store_credential(entry_id), entry_id, {});
}

SvcResult<SecretBytes> load_host_secret(DestinationCredentialStore& store,
                                        std::string_view entry_id) {
  return stored_or_missing(store.get_host_secret(entry_id), entry_id, kHostWord);
}

SvcResult<std::string> host_address(std::string_view stored) {
  const auto parsed = StoredAddress::parse(trim_unicode_white_space(stored));
  if (!parsed) {
    return std::unexpected(svc_error::DestinationUnavailable{std::string(kAddressNotUsable)});
  }
  return parsed->text();
}

SvcResult<CertificatePin> stored_pin(std::string_view stored) {
  auto pin = fingerprint::parse_hex(trim_unicode_white_space(stored));
  if (!pin) return std::unexpected(svc_error::DestinationUnavailable{std::string(kPinNotUsable)});
  return *pin;
}

void record_identity(const std::filesystem::path& app_data, std::string_view entry_id,
                     std::string_view marker_destination_id, const MarkerOutcome& outcome,
                     std::string_view run_id) {
  if (const auto* differs = std::get_if<MarkerOutcome::CreatedButDiffers>(&outcome.value)) {
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed,
                             "backup_destination_identity_adopted",
                             {{"run_id", run_id},
                              {"entry_id", entry_id},
                              {"adopted_destination_id", marker_destination_id},
                              {"discarded_destination_id", differs->written}});
  }
  const bool wrote_marker = !std::holds_alternative<MarkerOutcome::Existing>(outcome.value);
  // On the registry as it is now: the copy the connect began with is
  // seconds old, and saving it would undo what was saved or removed since.
  const auto saved = DestinationRegistry::edit_file(app_data, [&](DestinationRegistry& registry) {
    const StoredEntry* entry = registry.find(entry_id);
    if (entry == nullptr) return false;  // removed meanwhile: nothing to record
    const bool unchanged = entry->cached_destination_id == marker_destination_id;
    if (auto previous = registry.set_cached_destination_id(entry_id, marker_destination_id)) {
      audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed,
                               "backup_destination_identity_changed",
                               {{"run_id", run_id},
                                {"entry_id", entry_id},
                                {"cached_destination_id", *previous},
                                {"marker_destination_id", marker_destination_id}});
    }
    return wrote_marker || !unchanged;
  });
  (void)saved;  // a failed record leaves the connect to go on
}

}  // namespace qm::destination_dispatch
