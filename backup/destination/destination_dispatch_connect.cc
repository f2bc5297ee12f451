// Connecting a saved destination: the entry read and the run id made here,
// the first connection and the connector the kind's own (kind_list.h); the
// credential reads and the identity record every kind shares.
#include "backup/destination/destination_dispatch_connect.h"

#include <unistd.h>

#include <array>
#include <utility>

#include "backup/destination/destination_registry.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "backup/transport/host_address.h"
#include "platform/text.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {
namespace destination_dispatch_connect_detail {

using destination::DestinationRegistry;
using destination::StoredEntry;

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

}  // namespace destination_dispatch_connect_detail

using namespace destination_dispatch_connect_detail;

SvcResult<ConnectedTransport> TransportConnector::connect() const {
  return std::visit(
      [](const auto& captured) -> SvcResult<ConnectedTransport> {
        return KindOf<decltype(captured)>::connect(captured);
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
  return std::visit(
      [](const auto& captured) -> std::string_view {
        return KindOf<decltype(captured)>::kEventWord;
      },
      connect_);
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
        return KindOf<decltype(location)>::connect_first(session, entry.id, location,
                                                         std::move(run_id), operation, agent_seams);
      },
      entry.location);
}

SvcResult<ObjectStoreCredential> load_object_store_credential(DestinationCredentialStore& store,
                                                              std::string_view entry_id) {
  return stored_or_missing(store.get_object_store_credential(entry_id), entry_id, {});
}

SvcResult<SecretBytes> load_host_secret(DestinationCredentialStore& store,
                                        std::string_view entry_id) {
  return stored_or_missing(store.get_host_secret(entry_id), entry_id, HostKind::kEventWord);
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
