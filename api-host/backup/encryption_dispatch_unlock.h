// The passphrase commands of encrypted destinations: giving a locked
// destination its passphrase back, changing the passphrase, and forgetting
// every passphrase and access key this computer keeps. Each runs on a thread
// of the blocking pool, takes the process's BackupSession through
// BackupCommandParts and never touches the open notebook.
//
// A passphrase is remembered in two places that must agree: the passphrase
// store (the desktop's credential store, by destination id) and the key
// witness (which store took it). `remember_passphrase` is the one way the
// commands write both; the recovery-code commands use it too.
#pragma once

#include <expected>
#include <string_view>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/encryption_records.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/format/backup_session.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/secret_bytes.h"
#include "records/reply.h"

namespace qm::encryption_dispatch {

// Remembers `passphrase` (a passphrase proven to open the destination's key)
// for `destination_id`: records the destination last in the key witness
// with the passphrase store's backend (evicting the oldest destination's
// passphrase when a 65th would be recorded, "capped"), and only once the
// witness is written, saves a copy of the passphrase in the store
// (`backup_key_cache_stored`). True when both happened; false when the
// witness could not be written (nothing saved) or the store refused the
// passphrase. Runs whatever the passphrase-store policy, and never fails
// its caller: a passphrase not remembered only means it is asked again.
bool remember_passphrase(BackupSession& session, std::string_view destination_id,
                         const SecretBytes& passphrase);

// The declaration of an opened destination, which must be there: its read
// error mapped, and none there "encryption_state_mismatch" ("not encrypted",
// expected "encrypted").
std::expected<EncryptionDeclaration, BackupCommandError> read_declaration(
    UnkeyedDestination& opened);

// `unlock_backup_destination`: proves a passphrase against the destination's
// declaration and remembers the one that opens the key. A remembered
// passphrase that still opens it is tried first and, when it does, is what
// stays remembered (the supplied one, never proven, replaces nothing); one
// that no longer opens it is deleted ("stale") before the supplied one is
// tried. A supplied passphrase that opens the key is saved at once and then
// remembered. Answers whether it was remembered and, when not, why the store
// had no usable passphrase. A wrong supplied passphrase answers
// "wrong_passphrase", or "destination_locked" with "store_unavailable" when
// the store could not be read (the user may have typed a passphrase the
// store would have held).
std::expected<UnlockOutcomeDto, BackupCommandError> unlock_destination(const UnlockRequest& req,
                                                                       BackupCommandParts& parts);

// `rotate_backup_passphrase`: the current passphrase must open the key; the
// key is then wrapped anew under the new passphrase with a fresh salt, the
// declaration rewritten (and read back), and the new passphrase remembered.
// The key, the stored objects and the recovery code stay as they were. A
// destination without a declaration answers "no_backup"; an empty new
// passphrase is refused as a wrong one, with the declaration untouched.
std::expected<RotateOutcomeDto, BackupCommandError> rotate_passphrase(
    const RotatePassphraseRequest& req, BackupCommandParts& parts);

// `forget_all_backup_keys`: deletes the remembered passphrase of every
// destination the key witness lists and the saved access key of every
// registered object store, rewriting the witness with what could not be
// deleted (an unreadable or newer witness is rewritten empty). Paired
// hosts' pairing secrets and passphrases the witness does not list stay.
// Never fails: every trouble is a count or a false `set_intact`. Events:
// `backup_keys_forget_intent` {destinations}, then per forgotten passphrase
// `backup_key_cache_evicted` ("requested"), then `backup_keys_forgotten`
// with the reply's fields.
ForgetKeysDto forget_all_keys(BackupCommandParts& parts);

}  // namespace qm::encryption_dispatch
