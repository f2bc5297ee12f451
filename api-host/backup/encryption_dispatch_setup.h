// The handlers that switch encryption on for a destination, in two steps so
// that the user has written the recovery code down before the destination
// depends on it:
//
//   backup_encryption_state    whether the destination is encrypted and
//                              whether encryption can still be switched on
//   begin_backup_encryption    a new random backup key, kept in the backup
//                              session as the one pending set-up, answered
//                              as its recovery code; writes nothing to the
//                              destination
//   cancel_backup_encryption   drops the pending set-up
//   confirm_backup_encryption  the typed-back code checked against the
//                              pending key, then the declaration written
//                              with the key wrapped under the passphrase
//
// Each runs on a thread of the blocking pool, opens its destination without
// any key and never takes the open notebook. Begin and cancel hold the
// pending set-up's mutex only to swap it; confirm holds it for its whole
// work, so a begin or cancel issued meanwhile waits for it.
#pragma once

#include <expected>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_records.h"
#include "api-host/backup/encryption_records.h"
#include "backup/format/backup_session.h"
#include "backup/format/secret_bytes.h"
#include "backup/transport/http_agent.h"
#include "records/reply.h"

namespace qm::encryption_dispatch {

// Whether `destination` holds a declaration (then it is "already_encrypted"
// and its generations are not listed) or readable generations of any
// notebook ("holds_generations"); with neither, encryption can be switched
// on. Opens the destination for "encryption_state"; an open, a declaration
// or a listing that fails answers its service error.
std::expected<EncryptionStateDto, BackupCommandError> encryption_state(
    BackupSession& session, const DestinationRef& destination,
    const HttpAgentSeams& agent_seams = {});

// `backup_encryption_state`: encryption_state of the request's destination.
std::expected<EncryptionStateDto, BackupCommandError> backup_encryption_state(
    const BackupRequest& req, BackupCommandParts& parts);

// `begin_backup_encryption`, its checks in this order, each refusal leaving
// an earlier pending set-up in place: a registered destination's saved
// secret access key must be readable (when saved) and differ from the
// passphrase; the state must allow encryption; the passphrase must not be
// empty; the destination must open again (for "begin_encryption"). Then a
// new key replaces any pending set-up, and its code is answered
// (audited as backup_recovery_code_exported).
std::expected<RecoveryCodeDto, BackupCommandError> begin_backup_encryption(
    const BeginEncryptionRequest& req, BackupCommandParts& parts);

// `cancel_backup_encryption`: the pending set-up, if any, dropped with its
// key wiped. Never fails.
void cancel_backup_encryption(BackupCommandParts& parts);

// `confirm_backup_encryption`: the pending set-up must name the request's
// destination byte for byte, the passphrase must not be empty, the
// destination must open (for "confirm_encryption") and the typed code must
// reproduce the pending key; every refusal up to here keeps the set-up
// pending. A matching code uses the set-up up: the destination is opened
// again (for "establish_encryption") and the declaration written under the
// passphrase with Argon2id at 19456 KiB, 2 passes, 1 lane; a refused write
// says the code just written down is worthless. On success the passphrase
// is offered to the passphrase store (recorded in the key witness), and
// whether it was kept is not reported.
std::expected<void, BackupCommandError> confirm_backup_encryption(
    const ConfirmEncryptionRequest& req, const SecretBytes& passphrase, BackupCommandParts& parts);

}  // namespace qm::encryption_dispatch
