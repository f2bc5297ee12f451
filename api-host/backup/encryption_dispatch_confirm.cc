#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/encryption_dispatch_code.h"
#include "api-host/backup/encryption_dispatch_setup.h"
#include "api-host/backup/encryption_dispatch_setup_steps.h"
#include "api-host/backup/encryption_dispatch_unlock.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/format/backup_key.h"
#include "backup/format/recovery_code.h"

namespace qm::encryption_dispatch {
namespace encryption_dispatch_confirm_detail {

// Appended to a refused or failed write: the code was shown, the key never
// took effect.
constexpr std::string_view kWorthlessCode =
    " — the recovery code you just wrote down is now worthless and should be destroyed: it "
    "belongs to a key this destination never accepted";

using Done = std::expected<void, BackupCommandError>;

// The pending set-up is for the request's destination only when the kind
// and the text agree byte for byte: "x" and "x/" are two destinations.
bool names_same_destination(const PendingEncryptionSetup& pending,
                            const DestinationRef& destination) {
  const PendingEncryptionSetup named = setup_for(destination, SecretBytes());
  return pending.destination_kind == named.destination_kind &&
         pending.destination_text == named.destination_text;
}

// Whether the typed text carries the pending key; a mismatch is audited
// with the destination id (never the text) and answered with its reading.
Done check_code(const SecretBytes& pending_key, const SecretBytes& transcribed,
                std::string_view destination_id) {
  const BackupKey expected(pending_key.bytes().first<BackupKey::kSize>());
  auto matches = recovery::code_matches(expected, text_of(transcribed));
  if (matches) return {};
  return std::unexpected(code_rejected(destination_id, matches.error()));
}

// The declaration written at the destination opened anew; the sealed
// destination it comes back as is released at once, its key wiped.
Done establish(BackupCommandParts& parts, const DestinationRef& destination,
               const SecretBytes& passphrase, SecretBytes key) {
  auto opened = backup_dispatch::open_unkeyed(
      parts.session, destination, destination_operation::kEstablishEncryption, parts.agent_seams);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto written = std::visit(
      [&](auto& transport) -> SvcResult<void> {
        auto sealed = encryption::establish_encryption(std::move(transport), passphrase,
                                                       std::move(key), encryption::kBuildCosts);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        return {};
      },
      *opened);
  if (written) return {};
  BackupCommandError error = backup_dispatch::svc_error_text(written.error());
  error.message += kWorthlessCode;
  return std::unexpected(std::move(error));
}

}  // namespace encryption_dispatch_confirm_detail

std::expected<void, BackupCommandError> confirm_backup_encryption(
    const ConfirmEncryptionRequest& req, const SecretBytes& passphrase, BackupCommandParts& parts) {
  using namespace encryption_dispatch_confirm_detail;
  // Held to the end: a begin or cancel meanwhile waits, and a second
  // confirm finds the set-up used up.
  auto pending = parts.session.pending_encryption().lock();
  if (!pending->has_value()) {
    return std::unexpected(
        setup_refused("there is no encryption setup in progress for this destination"));
  }
  if (!names_same_destination(**pending, req.destination)) {
    return std::unexpected(setup_refused("the setup in progress is for a different destination"));
  }
  // Checked here, before the code can use the set-up up: a key wrapped
  // under nothing would open for anyone who reads the declaration.
  if (passphrase.empty()) return std::unexpected(setup_refused("a passphrase is required"));
  auto destination_id = opened_destination_id(
      parts.session, req.destination, destination_operation::kConfirmEncryption, parts.agent_seams);
  if (!destination_id) return std::unexpected(std::move(destination_id.error()));
  if (Done code = check_code((*pending)->backup_key, req.transcribed, *destination_id); !code) {
    return code;
  }

  // The code matched: from here on the set-up is gone whatever happens.
  SecretBytes key = std::move((*pending)->backup_key);
  pending->reset();
  if (Done written = establish(parts, req.destination, passphrase, std::move(key)); !written) {
    return written;
  }
  // Whether it was kept is not the command's answer: the destination is
  // encrypted either way, and an unlock can remember it later.
  (void)remember_passphrase(parts.session, *destination_id, passphrase);
  return {};
}

}  // namespace qm::encryption_dispatch
