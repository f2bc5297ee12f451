// The request side of the paired-host exchange, without a socket: the
// checks a request passes before any connection, and its head as written.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "backup/transport/host_address.h"
#include "backup/transport/host_http.h"

namespace qm::host_http {

// The endpoint without its "https://" (exact, case-sensitive): what is
// written after "Host: " and read as the address.
std::string_view bare_endpoint(std::string_view endpoint);

// The checks, in this order: the method (GET and POST only), an empty query,
// a URL-safe path, an endpoint that reads as an IP literal and a port, a
// time limit above zero. Answers the address to connect to.
std::expected<StoredAddress, TransportError> check_request(const HostRequest& request,
                                                           std::chrono::nanoseconds limit);

// The request line, Host, Connection, Content-Length, the caller's other
// headers, Authorization and the blank line.
std::string request_head(const HostRequest& request);

}  // namespace qm::host_http
