/*
 * Turns the raw bytes of one request head into a HostRequestHead or a short reason for refusing
 * them. head_length finds where the head ends; parse_head then cuts that span into lines, gives
 * the first to read_request_line and the others to read_header, and stops at the first error. The
 * helpers work on views into the caller's buffer, but the fields kept are copied into strings, so
 * the result outlives that buffer. Nothing is remembered between calls.
 */
#include "host/host_request.h"

#include <algorithm>

namespace qm::host_request {
namespace host_request_detail {

// Folds A to Z only, by adding 32 ('A' is 65, 'a' is 97), so the locale plays no part. Texts of
// different lengths compare unequal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only; a number beyond 64 bits saturates.
std::optional<std::uint64_t> read_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying, so nothing wraps. With value 1844674407370955161,
    // digit 5 gives exactly UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and
    // saturates. Once saturated, the value stays there through any further digits.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

bool is_printable(std::string_view text) {
  // Bytes of 0x80 and above fail whichever way char is signed: as negative numbers they miss the
  // lower bound, as positive ones the upper. A tab fails too.
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f; });
}

// "METHOD SP path SP HTTP/1.x".
std::expected<void, std::string> read_request_line(std::string_view line, HostRequestHead& out) {
  const std::size_t first = line.find(' ');
  // A missing first space makes this npos as well, so one test covers both. A third space ends up
  // in the version and fails its comparison below.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::unexpected("request line without two spaces");
  const std::string_view method = line.substr(0, first);
  const std::string_view path = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method.empty() || !std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::unexpected("method is not an upper-case word");
  }
  if (!path.starts_with('/') || !is_url_safe_path(path)) {
    return std::unexpected("path is not a URL-safe absolute path");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected("not HTTP/1.x");
  out.method = method;
  out.path = path;
  return {};
}

// One "name: value" line into `out`; `seen_length` tracks a repeated length.
std::expected<void, std::string> read_header(std::string_view line, HostRequestHead& out,
                                             bool& seen_length) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("header without name");
  const std::string_view name = line.substr(0, colon);
  if (!std::ranges::all_of(name, is_token_char)) return std::unexpected("header name not a token");
  const std::string_view value = trim(line.substr(colon + 1));
  if (equals_ignoring_case(name, "transfer-encoding")) {
    return std::unexpected("transfer-encoding is not accepted");
  }
  if (equals_ignoring_case(name, "content-length")) {
    const auto length = read_length(value);
    // A second length is refused even when it equals the first. The flag is needed because a
    // content_length of 0 could be either the default or a value that was sent.
    if (seen_length || !length) return std::unexpected("content-length repeated or unreadable");
    seen_length = true;
    out.content_length = *length;
  } else if (equals_ignoring_case(name, "authorization")) {
    if (out.authorization) return std::unexpected("authorization repeated");
    out.authorization = std::string(value);
  } else if (equals_ignoring_case(name, "x-quillmark-run")) {
    // An unfit run id is skipped without refusing the request. Of several fit ones the last is
    // kept.
    if (value.size() <= 128 && is_printable(value)) out.run_id = value;
  }
  return {};
}

}  // namespace host_request_detail

using namespace host_request_detail;

std::optional<std::size_t> head_length(std::string_view buffer) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

bool is_url_safe_path(std::string_view path) {
  return std::ranges::all_of(path, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
  });
}

std::expected<HostRequestHead, std::string> parse_head(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) return std::unexpected("head without its empty line");
  // From here head is either empty or ends in CR LF, so the find in the loop cannot miss. A head
  // of "\r\n\r\n" alone leaves one empty line, which read_request_line refuses.
  head.remove_suffix(2);  // every line now ends in CR LF
  HostRequestHead out;
  bool seen_length = false;
  bool first = true;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // Splitting at CR LF leaves a lone CR or LF inside its line, where this catches it. Trimming
    // first lets a tab pass at the line's edges, but not in the middle of a value.
    if (line.find_first_of("\r\n") != std::string_view::npos || !is_printable(trim(line))) {
      return std::unexpected("stray control byte in the head");
    }
    auto read = first ? read_request_line(line, out) : read_header(line, out, seen_length);
    if (!read) return std::unexpected(std::move(read.error()));
    first = false;
  }
  return out;
}

}  // namespace qm::host_request
