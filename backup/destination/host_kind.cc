// The paired host's part of the registry's checks, its row, its credential
// and its connect.
#include "backup/destination/host_kind.h"

#include <memory>
#include <utility>

#include "backup/destination/destination_dispatch_connect.h"
#include "backup/destination/destination_registry.h"
#include "backup/transport/host_tls.h"
#include "platform/text.h"
#include "toolkit/audit_emit.h"

namespace qm {

bool HostKind::is_usable(const Location& at) {
  return destination::host_entry::address_is_usable(at.address) &&
         fingerprint::parse_hex(trim_unicode_white_space(at.fingerprint)).has_value();
}

FixedText HostKind::unusable_reason(const Location& at) {
  if (!destination::host_entry::address_is_usable(at.address)) {
    return FixedText("a Quillmark host is an address and a port, like 10.0.0.52:9443 — not a name");
  }
  return FixedText("the pairing code did not carry a usable certificate pin");
}

std::optional<FixedText> HostKind::control_character_refusal(const Location& at) {
  if (breaks_header_line(at.address)) {
    return FixedText("the address holds a line break or another control character");
  }
  if (breaks_header_line(at.fingerprint)) {
    return FixedText("the fingerprint holds a line break or another control character");
  }
  return std::nullopt;
}

void HostKind::write_row_fields(records::JsonWriter& writer, const Location& at) {
  writer.key("address");
  writer.string(at.address);
  writer.key("fingerprint");
  writer.string(at.fingerprint);
}

std::string HostKind::location_text(const Location& at) { return at.address; }

SvcResult<destination_dispatch::TransportConnector> HostKind::connect_first(
    BackupSession& session, std::string_view entry_id, const Location& at, std::string run_id,
    std::string_view operation, const HttpAgentSeams&) {
  using namespace destination_dispatch;
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_destination_open_intent",
                           {{"run_id", run_id},
                            {"entry_id", entry_id},
                            {"host", at.address},
                            {"kind", kEventWord},
                            {"location", location_text(at)},
                            {"operation", operation}});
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

  const std::string& destination_id = opened->first.destination_id();
  record_identity(session.app_data_dir(), entry_id, destination_id, opened->second, run_id);
  HostConnect captured{destination_id,    *address, std::string(entry_id),
                       std::move(run_id), &session, *pin};
  return TransportConnector(std::move(captured), *address);
}

SvcResult<HostTransport> destination_dispatch::connect_host(const HostConnect& captured) {
  auto secret = load_host_secret(captured.session->credential_store(), captured.entry_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto config = host_tls::client_config(captured.pin);
  if (!config) return std::unexpected(std::move(config.error()));
  auto made = HostTransport::create(captured.address, std::move(*secret), captured.destination_id,
                                    std::make_shared<const HostTlsConfig>(std::move(*config)));
  if (!made) return std::unexpected(std::move(made.error()));
  made->bind_run(captured.run_id);
  return made;
}

}  // namespace qm
