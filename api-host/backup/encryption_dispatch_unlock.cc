// Unlocking a destination with a typed passphrase. The order matters: the
// witness and the store are consulted before the declaration is read, so a
// substituted store or a damaged witness stops the command before any
// passphrase is tried, and a remembered passphrase is tried before the typed
// one, so that a working remembered one is never replaced by a text nobody
// proved.
#include "api-host/backup/encryption_dispatch_unlock.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_setup_steps.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/key_witness.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/key_audit.h"
#include "backup/format/key_store.h"
#include "backup/format/key_unlock.h"
#include "backup/objects/errors/encryption.h"

namespace qm::encryption_dispatch {
namespace encryption_dispatch_unlock_detail {

namespace key_witness = destination::key_witness;

template <class T>
using Result = std::expected<T, BackupCommandError>;

// The lookups before anything is tried: why the store held no usable
// passphrase (none when it held one), and the remembered passphrase looked
// up again under the backend the witness expects.
struct Lookups {
  std::optional<DestinationLockedReason> reason;
  std::optional<SecretBytes> saved;
};

Result<Lookups> look_up(BackupSession& session, const std::string& destination_id) {
  const destination::KeyWitness witness = key_witness::load(session.app_data_dir());
  auto first = key_witness::check_destination(session.passphrase_store_policy(),
                                              session.key_store(), destination_id, witness);
  if (!first) return std::unexpected(backup_dispatch::svc_error_text(first.error()));
  Lookups out{destination_dispatch::locked_reason(*first), std::nullopt};
  first->value = KeyLookup::Absent{};  // only whether one was there counts; wiped now
  auto second =
      key_store::lookup_backup_key(session.passphrase_store_policy(), session.key_store(),
                                   destination_id, witness.recorded_backend(destination_id));
  if (!second) return std::unexpected(backup_dispatch::svc_error_text(second.error()));
  if (auto* found = std::get_if<KeyLookup::Found>(&second->value)) {
    out.saved = std::move(found->secret);
  }
  return out;
}

// Whether the remembered passphrase still opens the key. One that no longer
// does is deleted (whatever the store answers: a copy left behind is found
// stale again next time) and the typed one is tried next.
Result<bool> saved_opens(BackupSession& session, const EncryptionDeclaration& declaration,
                         const std::string& destination_id, const SecretBytes& saved) {
  auto key =
      backup_key::unlock_with_passphrase(declaration, destination_id, saved, UnwrapSource::Cache);
  if (key) return true;
  if (!key.error().is<svc_error::BackupEncryptionWrongKey>()) {
    return std::unexpected(backup_dispatch::svc_error_text(key.error()));
  }
  (void)session.key_store().remove(destination_id);
  key_audit::emit_cache_evicted(destination_id, "stale");
  return false;
}

// A typed passphrase that does not open the key. When the store could not be
// read the user cannot tell a mistyped passphrase from a store that would
// have held the right one, so the answer says the store was out of reach.
BackupCommandError supplied_failed(const SvcFileError& error,
                                   std::optional<DestinationLockedReason> reason) {
  if (error.is<svc_error::BackupEncryptionWrongKey>() &&
      reason == DestinationLockedReason::store_unavailable) {
    return destination_locked_error(DestinationLockedReason::store_unavailable);
  }
  return backup_dispatch::svc_error_text(error);
}

// Steps up to the proof, with the destination open. Answers the passphrase
// to remember: the remembered one when it opened the key, else the typed
// one. Nothing is saved here: the witness must name the destination before
// the store holds its passphrase, or forgetting every key could miss it.
Result<SecretBytes> prove(BackupSession& session, UnkeyedDestination& opened,
                          const std::string& destination_id, const SecretBytes& supplied,
                          std::optional<DestinationLockedReason>& reason) {
  auto lookups = look_up(session, destination_id);
  if (!lookups) return std::unexpected(std::move(lookups.error()));
  reason = lookups->reason;
  auto declaration = read_declaration(opened);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  if (lookups->saved) {
    auto opens = saved_opens(session, *declaration, destination_id, *lookups->saved);
    if (!opens) return std::unexpected(std::move(opens.error()));
    if (*opens) return std::move(*lookups->saved);
  }
  auto key = backup_key::unlock_with_passphrase(*declaration, destination_id, supplied,
                                                UnwrapSource::Supplied);
  if (!key) return std::unexpected(supplied_failed(key.error(), reason));
  return supplied.clone();
}

}  // namespace encryption_dispatch_unlock_detail

std::expected<EncryptionDeclaration, BackupCommandError> read_declaration(
    UnkeyedDestination& opened) {
  auto read =
      std::visit([](auto& transport) { return EncryptionDeclaration::read(transport); }, opened);
  if (!read) return std::unexpected(backup_dispatch::svc_error_text(read.error()));
  if (!*read) {
    return std::unexpected(backup_dispatch::svc_error_text(
        svc_error::BackupEncryptionStateMismatch{"not encrypted", "encrypted"}));
  }
  return std::move(**read);
}

bool remember_passphrase(BackupSession& session, std::string_view destination_id,
                         const SecretBytes& passphrase) {
  destination::KeyWitness witness = destination::key_witness::load(session.app_data_dir());
  const auto outcome = destination::key_witness::record_key_holder(
      session.app_data_dir(), witness, session.key_store(), destination_id, passphrase.clone());
  return outcome.status == destination::KeyHolderOutcome::Status::stored;
}

std::expected<UnlockOutcomeDto, BackupCommandError> unlock_destination(const UnlockRequest& req,
                                                                       BackupCommandParts& parts) {
  using namespace encryption_dispatch_unlock_detail;
  BackupSession& session = parts.session;
  std::optional<DestinationLockedReason> reason;
  std::string destination_id;
  // The destination (and the key proven over it) is dropped before the
  // passphrase is remembered.
  auto proven = [&]() -> Result<SecretBytes> {
    auto opened = backup_dispatch::open_unkeyed(session, req.destination,
                                                destination_operation::kUnlock, parts.agent_seams);
    if (!opened) return std::unexpected(std::move(opened.error()));
    destination_id = opened->destination_id();
    return prove(session, *opened, destination_id, req.passphrase, reason);
  }();
  if (!proven) return std::unexpected(std::move(proven.error()));
  const bool remembered = remember_passphrase(session, destination_id, *proven);
  return UnlockOutcomeDto{.destination_id = std::move(destination_id),
                          .source = UnlockSource::passphrase,
                          .remembered = remembered,
                          .not_remembered_because = remembered ? std::nullopt : reason};
}

}  // namespace qm::encryption_dispatch
