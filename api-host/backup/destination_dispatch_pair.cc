// Pairing by short code: the exchange with the other computer, then the
// long code it yields saved as a new entry exactly as a pasted one would be.
// The short code and the rendered long code stay in SecretBytes; no event,
// error text or reply names either.
#include <optional>
#include <string>
#include <string_view>

#include "api-host/backup/destination_dispatch.h"
#include "backup/destination/host_kind.h"
#include "backup/transport/host_pairing.h"
#include "backup/transport/host_pairing_channel.h"
#include "platform/text.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {
namespace destination_dispatch_pair_detail {

// What the user is told for each way the exchange can fail.
std::string_view failure_text(PairingFailure failure) {
  switch (failure) {
    case PairingFailure::CodeUnreadable:
      return "That code could not be read. Check it against the other computer's screen \u2014 "
             "it is five letters, then two groups of five.";
    case PairingFailure::NoAnswer:
      return "That computer did not answer. Check it is switched on, that Quillmark's host is "
             "running there, and that the address is right.";
    case PairingFailure::NotSecure:
    case PairingFailure::ConfirmationFailed:
      return "Pairing could not be completed securely. Show a fresh code on the other computer "
             "and try again \u2014 if this keeps happening, something may be intercepting the "
             "connection.";
    case PairingFailure::Refused:
      return "That computer would not pair. The code may have expired or already been used "
             "\u2014 show a fresh one there and try again.";
    case PairingFailure::NotRecorded:
      return "That computer could not record the pairing. Try again with the same code while it "
             "is shown \u2014 if this keeps happening, look at the host's log there.";
    case PairingFailure::HostOutOfSpace:
      return "That computer could not record the pairing: the backup host is out of space. Free "
             "some space there, then try again with the same code while it is shown.";
    case PairingFailure::NotUnderstood:
      break;
  }
  return "That computer answered with something Quillmark did not understand. Check both "
         "computers are running the same version.";
}

std::string_view text_of(const SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.bytes().data()), secret.size()};
}

}  // namespace destination_dispatch_pair_detail

std::expected<DestinationEntryDto, BackupCommandError> pair_with_short_code(
    const PairWithShortCodeRequest& req, BackupSession& session) {
  using namespace destination_dispatch_pair_detail;
  // Said before anything reaches the network, so the trail shows the attempt
  // even when the exchange never ends.
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_short_code_pair_intent",
                           {{"kind", HostKind::kEventWord}});
  auto paired = host_pairing_short::pair(trim_unicode_white_space(req.address),
                                         trim_unicode_white_space(text_of(req.short_code)));
  if (!paired) {
    return std::unexpected(BackupCommandError{BackupErrorStep::destination_not_configured,
                                              std::string(failure_text(paired.error())),
                                              std::nullopt});
  }
  // Always a new entry: a short code pairs afresh, even with a computer
  // already saved.
  const PairingCode code = host_pairing::render_code(*paired);
  const SaveHostDestinationRequest save{std::nullopt, req.nickname,
                                        SecretBytes::from_text(code.text())};
  return save_host(save, session);
}

}  // namespace qm::destination_dispatch
