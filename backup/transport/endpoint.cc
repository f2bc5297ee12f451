#include "backup/transport/endpoint.h"

namespace qm::transport {
namespace endpoint_detail {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

std::unexpected<EndpointRejected> invalid(std::string_view text) {
  return std::unexpected(EndpointRejected{EndpointRejected::Kind::Invalid, std::string(text)});
}

}  // namespace endpoint_detail

std::expected<std::string, EndpointRejected> endpoint_base_url(std::string_view endpoint) {
  using namespace endpoint_detail;
  if (endpoint.empty()) return invalid("endpoint host is empty");
  // Must precede the "://" test, which would otherwise report plain HTTP as Invalid rather than
  // Insecure.
  if (endpoint.starts_with(kHttp)) {
    return std::unexpected(EndpointRejected{EndpointRejected::Kind::Insecure, {}});
  }
  const std::string host = strip_https(endpoint);
  if (host.find("://") != std::string::npos) {
    return invalid("endpoint carries an unsupported scheme");
  }
  if (host.empty() || host.find('/') != std::string::npos) {
    return invalid("endpoint must be a bare host");
  }
  return std::string(kHttps) + host;
}

std::string strip_https(std::string_view text) {
  if (text.starts_with(endpoint_detail::kHttps)) text.remove_prefix(endpoint_detail::kHttps.size());
  return std::string(text);
}

}  // namespace qm::transport
