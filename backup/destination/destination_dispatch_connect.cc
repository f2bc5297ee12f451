// Connecting a saved destination: the entry read, the run id made, the
// kind's own first connection (kind_list.h), the identity recorded, the
// connector made.
#include "backup/destination/destination_dispatch_connect.h"

#include <unistd.h>

#include <utility>

#include "backup/destination/destination_registry.h"
#include "backup/destination/refused_pairing.h"
#include "backup/objects/errors/destination.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {
namespace destination_dispatch_connect_detail {

using destination::DestinationRegistry;
using destination::StoredEntry;

// A copy of the entry: the registry itself is not kept, since the identity
// record reads the file afresh.
SvcResult<StoredEntry> registered_entry(const std::filesystem::path& app_data,
                                        std::string_view entry_id) {
  auto registry = DestinationRegistry::load(app_data);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Points into the local registry, so it must be copied out before this function returns.
  const StoredEntry* found = registry->find(entry_id);
  if (!found) return std::unexpected(svc_error::BackupDestinationNotRegistered{});
  return *found;
}

}  // namespace destination_dispatch_connect_detail

using namespace destination_dispatch_connect_detail;

// The lambda names its return type because the kinds' connect functions return different
// transports, while std::visit needs one type; each result converts to the shared variant.
SvcResult<ConnectedTransport> TransportConnector::connect() const {
  return std::visit(
      [](const auto& captured) -> SvcResult<ConnectedTransport> {
        return KindOf<decltype(captured)>::connect(captured);
      },
      connect_);
}

const std::string& TransportConnector::run_id() const {
  // Without the explicit reference type the lambda would return a copy, and the method would hand
  // out a reference to a dead temporary. The reference is good for as long as the connector lives.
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
        // Only the captured value's type matters here; the word is a constant of the kind.
        return KindOf<decltype(captured)>::kEventWord;
      },
      connect_);
}

std::string make_run_id(std::string_view operation, const Clock& clock) {
  // The precise clock is kept in 100-nanosecond units.
  const std::int64_t nanos = unix_nanoseconds(clock) / 100 * 100;
  // The process id tells apart processes started at the same moment. For example, operation "open"
  // in process 42 at 1760000000123456789 ns gives "open-42-1760000000123456700".
  return svc_error::concat(operation, "-", static_cast<std::int64_t>(::getpid()), "-", nanos);
}

SvcResult<TransportConnector> connect_transport(BackupSession& session, std::string_view entry_id,
                                                std::string_view operation,
                                                const HttpAgentSeams& agent_seams) {
  // Runs before a run id exists, so an unknown entry fails without leaving anything under one.
  auto found = registered_entry(session.app_data_dir(), entry_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const StoredEntry& entry = *found;
  std::string run_id = make_run_id(operation);
  return std::visit(
      [&](const auto& location) -> SvcResult<TransportConnector> {
        // Copied because run_id is moved into connect_first, and the failure path still needs it
        // afterwards.
        const std::string used_run_id = run_id;
        auto first = KindOf<decltype(location)>::connect_first(
            session, entry.id, location, std::move(run_id), operation, agent_seams);
        if (!first) {
          // Must run before the next line moves the error out, since it takes that error as an
          // argument.
          forget_refused_connect(session, first.error(), entry.id, location, used_run_id);
          return std::unexpected(std::move(first.error()));
        }
        // Reads the captured values, so it has to come before they are moved into the connector.
        // It returns nothing, so a registry that cannot be saved does not fail the connect.
        record_identity(session.app_data_dir(), entry.id, first->captured.destination_id,
                        first->outcome, first->captured.run_id);
        return TransportConnector(std::move(first->captured), std::move(first->host));
      },
      entry.location);
}

void record_identity(const std::filesystem::path& app_data, std::string_view entry_id,
                     std::string_view marker_destination_id, const MarkerOutcome& outcome,
                     std::string_view run_id) {
  // Reported before the registry is touched, so the event appears even if the entry has since been
  // removed or the file cannot be read.
  if (const auto* differs = std::get_if<MarkerOutcome::CreatedButDiffers>(&outcome.value)) {
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed,
                             "backup_destination_identity_adopted",
                             {{"run_id", run_id},
                              {"entry_id", entry_id},
                              {"adopted_destination_id", marker_destination_id},
                              {"discarded_destination_id", differs->written}});
  }
  // Any outcome other than Existing means this connection wrote the marker.
  const bool wrote_marker = !std::holds_alternative<MarkerOutcome::Existing>(outcome.value);
  // On the registry as it is now: the copy the connect began with is
  // seconds old, and saving it would undo what was saved or removed since.
  const auto saved = DestinationRegistry::edit_file(app_data, [&](DestinationRegistry& registry) {
    const StoredEntry* entry = registry.find(entry_id);
    if (entry == nullptr) return false;  // removed meanwhile: nothing to record
    // Compared before set_cached_destination_id, which can change the very field that `entry`
    // points to. With "a" cached and "b" in the marker this is false, and "a" is reported as the
    // previous id.
    const bool unchanged = entry->cached_destination_id == marker_destination_id;
    if (auto previous = registry.set_cached_destination_id(entry_id, marker_destination_id)) {
      audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed,
                               "backup_destination_identity_changed",
                               {{"run_id", run_id},
                                {"entry_id", entry_id},
                                {"cached_destination_id", *previous},
                                {"marker_destination_id", marker_destination_id}});
    }
    // The result tells edit_file whether to save. An existing marker whose id is already cached
    // gives false and leaves the file alone; a newly written marker gives true even if the id is
    // the same.
    return wrote_marker || !unchanged;
  });
  (void)saved;  // a failed record leaves the connect to go on
}

}  // namespace qm::destination_dispatch
