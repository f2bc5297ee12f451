// The handlers of the destination commands and what they share: how a saved
// destination is described to the front end (`describe_entry`) and the
// listing of every saved destination. Each runs on a thread of the blocking
// pool and takes the process's BackupSession. The destination_dispatch::
// functions that connect and open a destination are in backup/destination/
// (destination.h lists them).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/destination_records.h"
#include "backup/destination/destination_registry.h"
#include "backup/format/backup_session.h"
#include "backup/transport/host_address.h"
#include "backup/transport/host_transport.h"
#include "backup/transport/http_agent.h"
#include "records/reply.h"

namespace qm::destination_dispatch {

// Which local address the system would send from towards a host, or none
// when it has no route (host_reach::local_address_towards; tests stand
// anywhere they like).
using RouteLookup = std::function<std::optional<IpAddress>(const StoredAddress&)>;

// What `entry` is, what reaching it costs and whether this computer holds its
// secret. Sends nothing, changes nothing and cannot fail: an address that is
// no IP socket address is described as unusable, a fingerprint that is no
// pin is shown as stored, a missing route is said in the summary, and a
// credential store that fails gives "unreadable". A paired host's route is
// asked of `route` once.
DestinationEntryDto describe_entry(BackupSession& session, const destination::StoredEntry& entry,
                                   const RouteLookup& route);
DestinationEntryDto describe_entry(BackupSession& session, const destination::StoredEntry& entry);

// The entry `entry_id` as the registry holds it now; an unreadable registry
// or an unknown id is the error the destination commands answer.
std::expected<destination::StoredEntry, BackupCommandError> registered_entry(
    BackupSession& session, std::string_view entry_id);

// `list_registered_destinations`: every entry the registry serves, described,
// in file order, and the count of rows it skipped (4294967295 at most). A
// registry that cannot be read fails with "destination_registry_unreadable".
std::expected<DestinationListDto, BackupCommandError> list_registered(BackupSession& session);

// `save_object_store_destination`: checks the location, adds the entry (or
// saves over `entry_id`) and, when a secret access key came, stores the
// credential under the entry's id; answers the saved entry as a fresh read
// of the registry shows it. A refusal before the registry write writes
// nothing; a credential refused after it leaves the entry in place.
std::expected<DestinationEntryDto, BackupCommandError> save_object_store(
    const SaveObjectStoreDestinationRequest& req, BackupSession& session);

// `save_host_destination`: a long pairing code saved as a new entry or over
// `entry_id` (its shared secret stored under the entry's id), or, with only
// `entry_id`, a rename of that entry of either kind.
std::expected<DestinationEntryDto, BackupCommandError> save_host(
    const SaveHostDestinationRequest& req, BackupSession& session);

// `pair_with_short_code`: the short-code exchange with the computer at
// `address` (after `backup_short_code_pair_intent`), then the long code it
// yields saved as `save_host` saves one, always as a new entry. A failed
// exchange saves nothing and answers what the user can do about it.
std::expected<DestinationEntryDto, BackupCommandError> pair_with_short_code(
    const PairWithShortCodeRequest& req, BackupSession& session);

// `test_registered_connection`: one harmless request to the entry
// `entry_id` (a paired host: the head of its identity marker; an object
// store: a signed listing of at most one key at the bucket's root), under
// the run id "test-<pid>-<nanoseconds>". Every obstacle the probe meets is a
// problem in the answer (a paired host out of space with its figures; a
// pairing the host refused to record, which is then forgotten here,
// refused_pairing.h); the command fails only for a registry that cannot
// be read, an unknown entry, an unusable stored secret access key, a
// transport that cannot be built, or an object-store request failing
// otherwise than as unavailable. Events: backup_destination_test_intent,
// then backup_destination_tested (INFO on success, WARN with the problem).
std::expected<ConnectionTestDto, BackupCommandError> test_registered_connection(
    const std::string& entry_id, BackupCommandParts& parts);
// The same, with the object-store agents' seams and the paired host's
// timing given (tests shorten the limits).
std::expected<ConnectionTestDto, BackupCommandError> test_connection(
    BackupSession& session, std::string_view entry_id, const HttpAgentSeams& seams,
    const HostTiming& host_timing = {});

// Emits the failed `backup_destination_tested` of `problem` (its audit
// word, WARN) and answers the unreachable verdict with the problem's words,
// or with `message` when one is given (a refusal's figures).
ConnectionTestDto report_test_problem(std::string_view host, const ConnectionProblem& problem,
                                      std::string_view run_id, std::string_view entry_id,
                                      std::optional<std::string> message = std::nullopt);

// `object_store_removal_disclosure`: what the entry is, whether this computer
// holds its secret and whether a backup operation ever opened it. Writes
// nothing, emits nothing.
std::expected<RemovalDisclosureDto, BackupCommandError> removal_disclosure(
    const std::string& entry_id, BackupSession& session);

// `remove_object_store_destination`: removes every entry `entry_id` from the
// registry (a failed save fails the command with both secrets kept), then
// forgets both secrets stored under the id, whatever the entry's kind. A
// failed delete does not fail the command; backup_destination_removed
// records it. The backups at the destination, and a remembered passphrase,
// are left alone.
std::expected<void, BackupCommandError> remove_destination(const std::string& entry_id,
                                                           BackupSession& session);

}  // namespace qm::destination_dispatch
