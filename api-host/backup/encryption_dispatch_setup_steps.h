// What the encryption set-up handlers share (encryption_dispatch_*.cc): the
// id a destination's marker gives it, read from a fresh unkeyed open
// (backup_dispatch::open_unkeyed, backup_dispatch_open.h), and the set-up's
// own refusals.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "backup/destination/destination_dispatch_open.h"
#include "backup/format/backup_session.h"
#include "backup/format/secret_bytes.h"
#include "backup/transport/http_agent.h"
#include "records/reply.h"

namespace qm::encryption_dispatch {

// Opens `destination` as backup_dispatch::open_unkeyed does, copies its destination id and
// releases the opened destination.
std::expected<std::string, BackupCommandError> opened_destination_id(
    BackupSession& session, const DestinationRef& destination, std::string_view operation,
    const HttpAgentSeams& agent_seams);

// The set-up of `key` for `destination`: its kind and its text (folder path
// or registry entry id) copied byte for byte.
PendingEncryptionSetup setup_for(const DestinationRef& destination, SecretBytes key);

// Step "encryption_state_mismatch" with the set-up's own sentence.
BackupCommandError setup_refused(std::string message);

}  // namespace qm::encryption_dispatch
