// The pairing channel over the network: each request is one POST through
// host_http::exchange with a 20-second limit, no extra header and an empty
// Authorization line. hello trusts whatever lone leaf the host presents and
// captures its pin; confirm trusts only that pin.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/transport/host_pairing_exchange.h"
#include "backup/transport/host_tls.h"

namespace qm {

class HostPairingChannel final : public PairingChannel {
 public:
  // `endpoint` as transport::endpoint_base_url gives it ("https://" and the
  // host's address).
  explicit HostPairingChannel(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  // NoAnswer when the configuration cannot be built, the request fails, or
  // it succeeded without a lone leaf having been captured.
  std::expected<HelloReply, PairingFailure> hello(std::span<const std::uint8_t> body) override;
  // NoAnswer when the configuration cannot be built; NotSecure when the
  // request fails (the pinned handshake included).
  std::expected<std::vector<std::uint8_t>, PairingFailure> confirm(
      const CertificatePin& pin, std::span<const std::uint8_t> body) override;

 private:
  std::string endpoint_;
};

namespace host_pairing_short {

inline constexpr std::chrono::seconds kRequestLimit{20};

// One POST of `body` to `path`, its status read by status_reply; a
// TransportError gives `on_transport_error`.
std::expected<std::vector<std::uint8_t>, PairingFailure> post(const HostTlsConfig& config,
                                                              const std::string& endpoint,
                                                              std::string_view path,
                                                              std::span<const std::uint8_t> body,
                                                              PairingFailure on_transport_error);

// The whole attempt from what the user typed (both texts trimmed by the
// caller): an unreadable code is CodeUnreadable before anything is sent, an
// address the endpoint check refuses ("http://", another scheme, a path, no
// host) is NoAnswer, and so is a host name, which the host exchange takes
// only as an IP address with a port. Otherwise the exchange over a
// HostPairingChannel to that address.
std::expected<PairingDetails, PairingFailure> pair(std::string_view address, std::string_view code);

}  // namespace host_pairing_short
}  // namespace qm
