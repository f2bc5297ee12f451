// The host's reading of one request head: "METHOD /path HTTP/1.x", header
// lines, an empty line, all within 16 KiB. Bodies are framed by
// Content-Length alone; a Transfer-Encoding, a repeated or unreadable
// Content-Length or any malformed line refuses the request (400). Pure: the
// server hands over the bytes it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct HostRequestHead {
  std::string method;
  std::string path;
  // Saturates at UINT64_MAX for a longer number, which the server refuses as
  // too large rather than malformed.
  std::uint64_t content_length = 0;
  std::optional<std::string> authorization;
  // The x-quillmark-run header, only for the log: printable ASCII of at most
  // 128 bytes, else empty.
  std::string run_id;
};

namespace host_request {

// A head longer than this without its empty line is refused.
inline constexpr std::size_t kHeadLimit = 16'384;

// The length of the head in `buffer` up to and including its first
// CR LF CR LF, or nothing while it is incomplete.
std::optional<std::size_t> head_length(std::string_view buffer);

// Reads a complete head (as head_length measured it). The error is a short
// reason for the log, never shown to the client.
std::expected<HostRequestHead, std::string> parse_head(std::string_view head);

// Whether every byte of a request path is a letter, a digit or one of
// "-._~/": the paths the client writes, which are never percent-encoded.
bool is_url_safe_path(std::string_view path);

}  // namespace host_request
}  // namespace qm
