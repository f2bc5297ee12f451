/*
 * Turns the bytes received so far into a parsed response head, or says that more are needed.
 * read_head looks for the blank line, checks that the head is UTF-8, then passes the status line,
 * the header lines and the framing to the helpers in turn; the first failure ends the read.
 * Nothing is kept between calls, so a caller with more bytes passes the whole buffer again from
 * its start. Once a head is returned, its size and content_length let first_body_bytes cut the
 * body out of the same buffer.
 */
#include "backup/transport/host_http_head.h"

#include <charconv>

#include "platform/text.h"

namespace qm::host_http {
namespace host_http_head_detail {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::unexpected<TransportError> refused(std::string_view step) {
  return std::unexpected(TransportError::connection(step));
}

// Digits with one optional leading "+", not empty, no overflow of T.
template <class T>
std::optional<T> read_decimal(std::string_view text) {
  // from_chars takes no leading plus, so it is removed here; a second one, as in "++1", fails the
  // digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for T ends here: 70000 does not fit the 16-bit status, whose largest value
  // is 65535.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The status of "HTTP/1.x <status>[ <reason>]"; the reason is ignored.
std::expected<std::uint16_t, TransportError> read_status_line(std::string_view line) {
  std::size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return refused("response_status_line_malformed");
  std::string_view protocol = line.substr(0, first_space);
  std::string_view rest = line.substr(first_space + 1);
  // With no reason phrase find gives npos, and substr then takes all of "204".
  std::string_view status = rest.substr(0, rest.find(' '));
  if (protocol.size() < 7 || !protocol.starts_with("HTTP/1."))
    return refused("response_not_http_1x");
  std::optional<std::uint16_t> code = read_decimal<std::uint16_t>(status);
  if (!code) return refused("response_status_not_a_number");
  return *code;
}

// The header lines of `lines` (the head after its status line, without the
// blank line); a line without ":" is skipped.
std::vector<std::pair<std::string, std::string>> read_header_lines(std::string_view lines) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!lines.empty()) {
    std::size_t end = lines.find(kLineEnd);
    std::string_view line = lines.substr(0, end);
    // npos is handled apart because npos + 2 wraps to 1, which would read the last line again from
    // its second character.
    lines =
        end == std::string_view::npos ? std::string_view() : lines.substr(end + kLineEnd.size());
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(ascii_lower(trim_unicode_white_space(line.substr(0, colon))),
                         std::string(trim_unicode_white_space(line.substr(colon + 1))));
  }
  return headers;
}

// Content-Length framing only: some header, no transfer-encoding, and the
// first content-length a decimal of at most kBodyLimit.
std::expected<std::uint64_t, TransportError> read_framing(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string* length = nullptr;
  for (const auto& [name, value] : headers) {
    if (name == "transfer-encoding") return refused("response_not_length_framed");
    // The loop goes on after the first length, since a transfer-encoding further down must still
    // refuse the head.
    if (name == "content-length" && length == nullptr) length = &value;
  }
  if (headers.empty() || length == nullptr) return refused("response_not_length_framed");
  std::optional<std::uint64_t> declared = read_decimal<std::uint64_t>(*length);
  if (!declared) return refused("response_length_unparseable");
  if (*declared > kBodyLimit) return std::unexpected(TransportError::too_large(kBodyLimit));
  return *declared;
}

}  // namespace host_http_head_detail

using namespace host_http_head_detail;

std::expected<std::optional<ResponseHead>, TransportError> read_head(std::string_view received) {
  std::size_t end =
      received.size() < kHeadEnd.size() ? std::string_view::npos : received.find(kHeadEnd);
  if (end == std::string_view::npos) {
    if (received.size() >= kHeadLimit)
      return std::unexpected(TransportError::too_large(kHeadLimit));
    return std::nullopt;
  }
  ResponseHead head;
  head.size = end + kHeadEnd.size();
  // Only the head is checked, as body bytes may be of any kind.
  std::string_view text = received.substr(0, head.size);
  if (!is_valid_utf8(text)) return refused("response_head_not_utf8");

  std::string_view lines = received.substr(0, end);  // without the blank line
  std::size_t status_end = lines.find(kLineEnd);
  auto status = read_status_line(lines.substr(0, status_end));
  if (!status) return std::unexpected(status.error());
  head.status = *status;
  if (status_end != std::string_view::npos) {
    head.headers = read_header_lines(lines.substr(status_end + kLineEnd.size()));
  }
  // Tested before the framing, so a 301 without Content-Length is reported as a redirect and not
  // as a framing error.
  if (head.status >= 300 && head.status <= 399) {
    return std::unexpected(TransportError::bare(TransportErrorKind::RedirectRefused));
  }
  auto length = read_framing(head.headers);
  if (!length) return std::unexpected(length.error());
  head.content_length = *length;
  return head;
}

// Needs the buffer the head was read from, since substr throws if it is shorter than head.size.
// The result is a view into that buffer and lives no longer than it.
std::string_view first_body_bytes(std::string_view received, const ResponseHead& head) {
  std::string_view after = received.substr(head.size);
  return after.substr(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(after.size(), head.content_length)));
}

}  // namespace qm::host_http
