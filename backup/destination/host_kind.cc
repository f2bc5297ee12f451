// The paired host's part of the registry's checks, its row, its credential
// and its connect.
#include "backup/destination/host_kind.h"

#include <memory>
#include <utility>

#include "backup/format/backup_session.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/host_address.h"
#include "backup/transport/host_tls.h"
#include "platform/text.h"
#include "toolkit/audit_emit.h"

namespace qm {

// Trims and parses just as host_address does, so an address accepted here is also accepted when
// connecting.
bool HostKind::address_is_usable(std::string_view address) {
  return StoredAddress::parse(trim_unicode_white_space(address)).has_value();
}

bool HostKind::is_usable(const Location& at) {
  return address_is_usable(at.address) &&
         fingerprint::parse_hex(trim_unicode_white_space(at.fingerprint)).has_value();
}

// Meant for a location that is_usable has refused: only the address is tested, and the pin is
// blamed for anything else without being looked at. When both are bad, the address is the one
// named.
FixedText HostKind::unusable_reason(const Location& at) {
  if (!address_is_usable(at.address)) {
    return FixedText("a Quillmark host is an address and a port, like 10.0.0.52:9443 — not a name");
  }
  return FixedText("the pairing code did not carry a usable certificate pin");
}

// Looks at the text as given, not trimmed as in the usability checks. No value means there is
// nothing to refuse, and the address is reported first when both fields offend.
std::optional<FixedText> HostKind::control_character_refusal(const Location& at) {
  if (breaks_header_line(at.address)) {
    return FixedText("the address holds a line break or another control character");
  }
  if (breaks_header_line(at.fingerprint)) {
    return FixedText("the fingerprint holds a line break or another control character");
  }
  return std::nullopt;
}

// Writes bare key and value pairs, so the caller must already have an object open in the writer.
// The stored text goes out untrimmed.
void HostKind::write_row_fields(records::JsonWriter& writer, const Location& at) {
  writer.key("address");
  writer.string(at.address);
  writer.key("fingerprint");
  writer.string(at.fingerprint);
}

std::string HostKind::location_text(const Location& at) { return at.address; }

SvcResult<destination_dispatch::FirstConnection<HostKind::Connect>> HostKind::connect_first(
    BackupSession& session, std::string_view entry_id, const Location& at, std::string run_id,
    std::string_view operation, const HttpAgentSeams&) {
  using namespace destination_dispatch;
  // Emitted before any step that can fail, so an attempt that ends in an error still leaves its
  // intent behind. The address is logged as stored, not in the parsed form used to connect.
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_open_intent",
                           {{"run_id", run_id},
                            {"entry_id", entry_id},
                            {"host", at.address},
                            {"kind", kEventWord},
                            {"location", location_text(at)},
                            {"operation", operation}});
  // The address, secret, pin and TLS settings are settled in turn, and the first failure returns
  // before ensure_marker is called.
  auto address = host_address(at.address);
  if (!address) return std::unexpected(std::move(address.error()));
  auto secret = load_host_secret(session.credential_store(), entry_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto pin = stored_pin(at.fingerprint);
  if (!pin) return std::unexpected(std::move(pin.error()));
  auto tls = host_tls::pinned_config(*pin);
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto opened = HostTransport::ensure_marker(*address, std::move(*secret), std::move(*tls), run_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Holds what connect_host needs to build a transport again. The secret is left out and only the
  // entry id kept, to load it by. The session is a bare pointer, so it must outlive this value.
  // The run id is moved only here, after its last other use.
  HostConnect captured{std::string(opened->first.destination_id()),
                       *address,
                       std::string(entry_id),
                       std::move(run_id),
                       &session,
                       *pin};
  return FirstConnection<Connect>{std::move(captured), *address, std::move(opened->second)};
}

// Loads the secret from the store on each call, so a credential replaced since the first connect
// is picked up. The destination id is the one learned by connect_first; ensure_marker is not
// called again.
SvcResult<HostTransport> destination_dispatch::connect_host(const HostConnect& captured) {
  auto secret = load_host_secret(captured.session->credential_store(), captured.entry_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto config = host_tls::client_config(captured.pin);
  if (!config) return std::unexpected(std::move(config.error()));
  auto made = HostTransport::create(captured.address, std::move(*secret), captured.destination_id,
                                    std::make_shared<const HostTlsConfig>(std::move(*config)));
  if (!made) return std::unexpected(std::move(made.error()));
  // Ties the new transport to the same run id that the first connection used.
  made->bind_run(captured.run_id);
  return made;
}

// Both connects load the secret through this function, so a missing one is reported in the same
// way for either.
SvcResult<SecretBytes> destination_dispatch::load_host_secret(DestinationCredentialStore& store,
                                                              std::string_view entry_id) {
  return stored_or_missing(store.get_host_secret(entry_id), entry_id, HostKind::kEventWord);
}

SvcResult<std::string> destination_dispatch::host_address(std::string_view stored) {
  const auto parsed = StoredAddress::parse(trim_unicode_white_space(stored));
  if (!parsed) {
    return std::unexpected(svc_error::DestinationUnavailable{std::string(kAddressNotUsable)});
  }
  // Returns the parsed address's own text, so white space around the stored one does not reach the
  // transport.
  return parsed->text();
}

// Trims as is_usable does, so a fingerprint that passed there also parses here. One that does not
// parse ends the connect as DestinationUnavailable, so no connection goes ahead without a pin.
SvcResult<CertificatePin> destination_dispatch::stored_pin(std::string_view stored) {
  auto pin = fingerprint::parse_hex(trim_unicode_white_space(stored));
  if (!pin) return std::unexpected(svc_error::DestinationUnavailable{std::string(kPinNotUsable)});
  return *pin;
}

}  // namespace qm
