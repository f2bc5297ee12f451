/*
 * Carries the two pairing requests over HTTPS and starts a whole attempt from what the user typed.
 * pair turns the code into a password and the address into a base URL, then runs the exchange over
 * a fresh channel. hello and confirm differ in the TLS configuration they build and in the failure
 * they report when the transport fails; both send through post.
 */
#include "backup/transport/host_pairing_channel.h"

#include "backup/transport/endpoint.h"
#include "backup/transport/host_http.h"
#include "backup/transport/host_pairing_short.h"

namespace qm {

namespace host_pairing_short {

std::expected<std::vector<std::uint8_t>, PairingFailure> post(const HostTlsConfig& config,
                                                              const std::string& endpoint,
                                                              std::string_view path,
                                                              std::span<const std::uint8_t> body,
                                                              PairingFailure on_transport_error) {
  HostRequest request;
  request.method = HostMethod::Post;
  request.endpoint = endpoint;
  request.path = std::string(path);
  request.body.value = HostRequestBody::Bytes{body};
  // The authorization stays empty: the line goes out with no value.
  auto response = host_http::exchange(config, request, kRequestLimit);
  // The transport's own error is dropped; the caller chooses the meaning, because the same failure
  // is NoAnswer for hello but NotSecure for confirm.
  if (!response) return std::unexpected(on_transport_error);
  // A reply without a body is treated as an empty one, so its status still decides the outcome.
  return status_reply(response->status,
                      std::move(response->body).value_or(std::vector<std::uint8_t>{}));
}

std::expected<PairingDetails, PairingFailure> pair(std::string_view address,
                                                   std::string_view code) {
  // The code is read before the address, so when both are bad the user hears about the code.
  const auto password = parse_code(code);
  if (!password) return std::unexpected(PairingFailure::CodeUnreadable);
  auto endpoint = transport::endpoint_base_url(address);
  if (!endpoint) return std::unexpected(PairingFailure::NoAnswer);
  HostPairingChannel channel(std::move(*endpoint));
  return host_pairing_short::exchange(channel, password->bytes());
}

}  // namespace host_pairing_short

std::expected<HelloReply, PairingFailure> HostPairingChannel::hello(
    std::span<const std::uint8_t> body) {
  // Built anew for each hello, so the pin read below comes from this request's handshake.
  auto capturing = host_tls::capturing_config();
  if (!capturing) return std::unexpected(PairingFailure::NoAnswer);
  auto reply =
      host_pairing_short::post(*capturing->config, endpoint_, host_pairing_short::kHelloPath, body,
                               PairingFailure::NoAnswer);
  if (!reply) return std::unexpected(reply.error());
  // Read after post returns, since the certificate is seen during the handshake. A refused status
  // has already returned above without a look at the pin.
  const std::optional<CertificatePin> pin = capturing->captured->get();
  if (!pin) return std::unexpected(PairingFailure::NoAnswer);
  return HelloReply{std::move(*reply), *pin};
}

std::expected<std::vector<std::uint8_t>, PairingFailure> HostPairingChannel::confirm(
    const CertificatePin& pin, std::span<const std::uint8_t> body) {
  auto pinned = host_tls::client_config(pin);
  if (!pinned) return std::unexpected(PairingFailure::NoAnswer);
  return host_pairing_short::post(*pinned, endpoint_, host_pairing_short::kConfirmPath, body,
                                  PairingFailure::NotSecure);
}

}  // namespace qm
