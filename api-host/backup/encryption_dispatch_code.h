// The recovery-code commands of encrypted destinations: proving a typed
// code and unlocking nothing, giving the destination a new passphrase with
// it, and checking it harmlessly. Each runs on a thread of the blocking pool,
// takes the process's BackupSession through BackupCommandParts and never
// touches the open notebook.
//
// The code is the destination's key itself, so no key derivation is needed
// to use it, and it is never kept: the key cache, the passphrase store and
// the key witness change only when a rotation remembers its new passphrase.
// The typed text, the key parsed from it and any manifest opened with it
// live in secure memory, wiped on every path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/encryption_records.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/encryption_recovery.h"
#include "backup/format/backup_key.h"
#include "backup/format/recovery_code.h"
#include "backup/format/secret_bytes.h"
#include "records/reply.h"

namespace qm::encryption_dispatch {

// A typed code read from where it is held, without a copy.
std::string_view text_of(const SecretBytes& transcribed);

// A typed code that does not read as one: "backup_recovery_code_rejected"
// {destination_id, reason} recorded, and the failure answered with step
// "wrong_passphrase" and the reading's own text.
BackupCommandError code_rejected(std::string_view destination_id, const RecoveryCodeError& error);

// What the code proof answers when the key did not open a manifest: for
// another destination's key "wrong_passphrase", with nothing to prove it
// against "no_backup"; none when it was proved.
std::optional<BackupCommandError> unproven(RecoveryCodeProof proof);

// A destination opened without a key and the key read from a typed code.
struct CodeOpening {
  UnkeyedDestination opened;
  std::string destination_id;
  BackupKey key;
};

// The code proof's first three steps, in this fixed order so that a
// destination that cannot be opened answers before a badly typed code:
// the destination opened without a key for `operation` (its error mapped),
// then the code parsed (code_rejected when it does not read).
std::expected<CodeOpening, BackupCommandError> open_with_code(BackupCommandParts& parts,
                                                              const DestinationRef& destination,
                                                              const SecretBytes& transcribed,
                                                              std::string_view operation);

// The whole code proof: open_with_code, then the key proved by opening one
// stored manifest with it (encryption::unlock_with_recovery_code, which
// counts a failure with the destination's failed unlocks and records the
// import or the rejection). Its errors mapped, then `unproven`.
std::expected<CodeOpening, BackupCommandError> prove_code(BackupCommandParts& parts,
                                                          const DestinationRef& destination,
                                                          const SecretBytes& transcribed,
                                                          std::string_view operation);

// `unlock_backup_with_code`: the proof, then the declaration read again and
// checked (gone since the proof: "encryption_state_mismatch"). Answers
// source "recovery_code", never remembered: the destination stays locked.
std::expected<UnlockOutcomeDto, BackupCommandError> unlock_with_code(
    const UnlockWithCodeRequest& req, BackupCommandParts& parts);

// `rotate_backup_passphrase_with_code`: the proof, then the proven key
// wrapped under the new passphrase (encryption::rewrap_backup_key, source
// "recovery_code"), then the new passphrase remembered. The new passphrase
// is looked at only after the proof, so a wrong code with an empty
// passphrase answers the code's error.
std::expected<RotateOutcomeDto, BackupCommandError> rotate_passphrase_with_code(
    const RotateWithCodeRequest& req, BackupCommandParts& parts);

// The fixed sentence the check answers with each result.
std::string_view check_sentence(RecoveryCodeMatch result);

// `check_backup_recovery_code`: the first three steps of the proof, then
// the key tried on one stored manifest without counting or recording an
// import: "matches", "does_not_match" (any failure to open it), or
// "indeterminate" (no manifest, or no declaration). The manifest is looked
// for before the declaration is read and checked, so an unacceptable
// declaration is an error only where there is something to check.
// "backup_recovery_code_checked" is recorded once for every reply.
std::expected<RecoveryCodeCheckDto, BackupCommandError> check_recovery_code(
    const CheckRecoveryCodeRequest& req, BackupCommandParts& parts);

}  // namespace qm::encryption_dispatch
