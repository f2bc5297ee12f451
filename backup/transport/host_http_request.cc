/*
 * Checks a request and writes its head as text. check_request returns the address to connect to or
 * the first failed check, and request_head then joins the fields as they stand. request_head
 * checks and escapes nothing itself, so it needs a request that check_request has accepted.
 */
#include "backup/transport/host_http_request.h"

#include <algorithm>

#include "platform/enum_words.h"
#include "platform/text.h"

namespace qm {

// The number sent as Content-Length. For a Reopenable body it is the declared size, taken without
// reading the body, so the bytes sent later must match it.
std::uint64_t HostRequestBody::length() const {
  struct Length {
    std::uint64_t operator()(const Empty&) const { return 0; }
    std::uint64_t operator()(const Bytes& body) const { return body.bytes.size(); }
    std::uint64_t operator()(const Reopenable& body) const { return body.declared; }
  };
  return std::visit(Length{}, value);
}

namespace host_http {
namespace host_http_request_detail {

constexpr std::string_view kScheme = "https://";

// Letters, digits and "-./_~": the host's routes and object keys are
// URL-safe by construction, so nothing is ever percent-encoded.
bool url_safe(std::string_view path) {
  // Spaces, line breaks, "?" and "%" all fail, so a path cannot end the request line early or
  // carry a query. An empty path passes.
  return std::ranges::all_of(path, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_' || c == '~';
  });
}

// The lines the exchange writes itself, never a caller's.
bool written_by_exchange(std::string_view name) {
  return equals_ascii_ci(name, "host") || equals_ascii_ci(name, "connection") ||
         equals_ascii_ci(name, "authorization") || equals_ascii_ci(name, "content-length");
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace host_http_request_detail

using namespace host_http_request_detail;

std::string_view bare_endpoint(std::string_view endpoint) {
  if (endpoint.starts_with(kScheme)) endpoint.remove_prefix(kScheme.size());
  return endpoint;
}

std::expected<StoredAddress, TransportError> check_request(const HostRequest& request,
                                                           std::chrono::nanoseconds limit) {
  if (request.method != HostMethod::Get && request.method != HostMethod::Post) {
    return std::unexpected(TransportError::bare(TransportErrorKind::MethodUnsupported));
  }
  // Refused rather than dropped, because request_head never writes the query.
  if (!request.query.empty())
    return std::unexpected(TransportError::endpoint_invalid(kQueryRefused));
  if (!url_safe(request.path))
    return std::unexpected(TransportError::endpoint_invalid(kPathNotUrlSafe));
  // Names and values are both checked, since a line break in either would start a new header line.
  const bool header_breaks = std::ranges::any_of(request.headers, [](const auto& line) {
    return breaks_header_line(line.first) || breaks_header_line(line.second);
  });
  if (header_breaks || breaks_header_line(request.authorization)) {
    return std::unexpected(TransportError::endpoint_invalid(kHeaderBreaksHead));
  }
  std::optional<StoredAddress> address = StoredAddress::parse(bare_endpoint(request.endpoint));
  if (!address) return std::unexpected(TransportError::endpoint_invalid(kHostAddressNotLiteral));
  // Comes last, so a bad address is reported even when no time is left; a negative limit counts as
  // none.
  if (limit <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(TransportError::bare(TransportErrorKind::Timeout));
  }
  return *address;
}

std::string request_head(const HostRequest& request) {
  std::string head;
  head.append(word_of(request.method)).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  append_line(head, "Host", bare_endpoint(request.endpoint));
  append_line(head, "Connection", "close");
  append_line(head, "Content-Length", std::to_string(request.body.length()));
  for (const auto& [name, value] : request.headers) {
    // A caller's own copy is dropped silently and in any letter case, so "content-length" cannot
    // appear twice with different values.
    if (!written_by_exchange(name)) append_line(head, name, value);
  }
  append_line(head, "Authorization", request.authorization);
  head.append("\r\n");
  return head;
}

}  // namespace host_http
}  // namespace qm
