// The head of a paired host's answer, read from the bytes received so far
// without a socket: the status line, the header lines, the Content-Length
// framing, and where the body's first bytes begin. The exchange calls it
// after every read; the fuzz target and the table tests call it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/transport/transport_error.h"

namespace qm::host_http {

// A head not complete within this many bytes is refused.
inline constexpr std::uint64_t kHeadLimit = 16'384;
// The largest Content-Length accepted (2^31, the largest stored object).
inline constexpr std::uint64_t kBodyLimit = 2'147'483'648;

struct ResponseHead {
  std::uint16_t status = 0;
  // Name trimmed and lower-cased (ASCII), value trimmed; arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;
  // The head's length, its blank line included: the body begins here.
  std::size_t size = 0;
};

// Reads the head at the start of `received`. None while its blank line has
// not arrived and it is still within the limit; a TransportError for a head
// too long, not UTF-8, not HTTP/1.x, a redirect, or not framed by a usable
// Content-Length.
std::expected<std::optional<ResponseHead>, TransportError> read_head(std::string_view received);

// The body bytes that arrived with the head: at most Content-Length of them,
// any surplus dropped.
std::string_view first_body_bytes(std::string_view received, const ResponseHead& head);

}  // namespace qm::host_http
