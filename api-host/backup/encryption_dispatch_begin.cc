#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_setup.h"
#include "api-host/backup/encryption_dispatch_setup_steps.h"
#include "backup/format/backup_key.h"
#include "backup/format/recovery_code.h"
#include "platform/random.h"

namespace qm::encryption_dispatch {
namespace encryption_dispatch_begin_detail {

using Refusal = std::optional<BackupCommandError>;

BackupCommandError access_key_refused(std::string message,
                                      std::optional<DestinationLockedReason> reason) {
  BackupCommandError error =
      backup_dispatch::failure(BackupErrorStep::passphrase_is_access_key, std::move(message));
  error.locked_reason = reason;
  return error;
}

// The passphrase must be another secret than the saved secret access key of
// a registered object store: the one opens the bucket, the other the
// contents. A saved credential that cannot be read is a refusal, since the
// check cannot be made; none saved (a paired host's secret lives under
// another name) passes. Folders have no credential.
Refusal check_not_access_key(BackupSession& session, const DestinationRef& destination,
                             const SecretBytes& passphrase) {
  const auto* registered = std::get_if<RegisteredDestination>(&destination);
  if (registered == nullptr) return std::nullopt;
  auto saved = session.credential_store().get_object_store_credential(registered->entry_id);
  if (!saved) {
    return access_key_refused(
        "this computer's credential store could not be read, so we could not check that your "
        "passphrase is not this destination's secret access key. Unlock your keychain and try "
        "again — the two must be different secrets",
        DestinationLockedReason::store_unavailable);
  }
  // Compared in constant time, lengths first; the credential's secret is
  // wiped when `saved` goes.
  if (saved->has_value() && (*saved)->secret_access_key == passphrase) {
    return access_key_refused(
        "that is this destination's saved secret access key. The passphrase must be a different "
        "secret: the access key opens the BUCKET, and the passphrase opens the CONTENTS. "
        "Coupling them means rotating your access key would not change your passphrase",
        std::nullopt);
  }
  return std::nullopt;
}

// Once a destination holds a declaration or backups, whether it is
// encrypted is fixed.
Refusal check_can_enable(const EncryptionStateDto& state) {
  if (state.can_enable) return std::nullopt;
  if (state.blocked_reason == EncryptionBlockedReason::holds_generations) {
    return setup_refused(
        "this destination already holds backups, so encryption cannot be switched on for it — "
        "choose an empty destination");
  }
  return setup_refused("this destination is already encrypted");
}

// 32 bytes from the system's cryptographic source, in secure memory.
SecretBytes new_backup_key() {
  SecretBytes key = SecretBytes::zeroed(BackupKey::kSize);
  random_bytes(key.mutable_bytes());
  return key;
}

// The code's text as the reply carries it; the rendered working copy is
// secure memory, wiped when `code` goes.
std::string rendered_code(const SecretBytes& key, std::string_view destination_id) {
  const RecoveryCode code =
      recovery::render_code(BackupKey(key.bytes().first<BackupKey::kSize>()), destination_id);
  return std::string(code.text());
}

}  // namespace encryption_dispatch_begin_detail

using namespace encryption_dispatch_begin_detail;

std::expected<RecoveryCodeDto, BackupCommandError> begin_backup_encryption(
    const BeginEncryptionRequest& req, BackupCommandParts& parts) {
  BackupSession& session = parts.session;
  if (Refusal refused = check_not_access_key(session, req.destination, req.passphrase)) {
    return std::unexpected(std::move(*refused));
  }
  auto state = encryption_state(session, req.destination, parts.agent_seams);
  if (!state) return std::unexpected(std::move(state.error()));
  if (Refusal refused = check_can_enable(*state)) return std::unexpected(std::move(*refused));
  // White space alone is a passphrase; nothing at all is not.
  if (req.passphrase.empty()) return std::unexpected(setup_refused("a passphrase is required"));
  auto destination_id = opened_destination_id(
      session, req.destination, destination_operation::kBeginEncryption, parts.agent_seams);
  if (!destination_id) return std::unexpected(std::move(destination_id.error()));

  SecretBytes key = new_backup_key();
  RecoveryCodeDto reply{rendered_code(key, *destination_id)};
  // Replaces any earlier set-up, whatever its destination: the replaced
  // key is wiped as it goes.
  *session.pending_encryption().lock() = setup_for(req.destination, std::move(key));
  return reply;
}

void cancel_backup_encryption(BackupCommandParts& parts) {
  parts.session.clear_pending_encryption();
}

}  // namespace qm::encryption_dispatch
