/*
 * Builds the host's HTTP replies and turns them into bytes. The builders only fill in a HostReply,
 * and for_each_piece later renders it through head_of and hands the head and then the content to
 * the caller's `emit`, so no socket is touched here. Where a reply carries a file, the file
 * supplies both the length and the content, and `body` is ignored.
 */
#include "host/host_server_replies.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace qm {
namespace host::host_server_replies_detail {

constexpr std::size_t kChunk = 65'536;

// A status outside the list still yields a complete status line, for example "HTTP/1.1 418
// Status".
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 422:
      return "Unprocessable Content";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

}  // namespace host::host_server_replies_detail

namespace host_server_replies {

HostReply coded(int status, std::string_view code) {
  return {status, "application/json", nlohmann::json{{"code", code}}.dump(), std::nullopt};
}

// By default dump() throws on a string that is not valid UTF-8. The replace handler puts U+FFFD in
// place of the bad bytes, so such text still gets a reply; -1 keeps the JSON on one line.
HostReply json_reply(const nlohmann::json& body) {
  return {200, "application/json",
          body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt};
}

HostReply insufficient_space(std::uint64_t required, std::uint64_t available) {
  return {507, "application/json",
          nlohmann::json{
              {"code", "insufficient_space"}, {"required", required}, {"available", available}}
              .dump(),
          std::nullopt};
}

HostReply insufficient_space(const svc_error::DestinationInsufficientSpace& refusal) {
  nlohmann::json body{{"code", "insufficient_space"},
                      {"required", refusal.required},
                      {"available", refusal.available}};
  // The member is added only when something other than bytes ran short; otherwise the two figures
  // stand alone.
  if (refusal.short_of != svc_error::SpaceShortOf::bytes) {
    body["short_of"] = word_of(refusal.short_of);
  }
  return {507, "application/json", body.dump(), std::nullopt};
}

std::string head_of(const HostReply& reply) {
  using host::host_server_replies_detail::reason;
  const std::uint64_t length = reply.file ? reply.file->size : reply.body.size();
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

bool for_each_piece(const HostReply& reply, const std::function<bool(std::string_view)>& emit) {
  using host::host_server_replies_detail::kChunk;
  if (!emit(head_of(reply))) return false;
  // An empty body is complete once the head is out, so `emit` is not called with an empty piece.
  if (!reply.file) return reply.body.empty() || emit(reply.body);
  std::vector<char> buffer(kChunk);
  // Counting down from the size announced in Content-Length keeps a file that has since grown from
  // overrunning it. With full reads, 150,000 bytes go out as 65,536, 65,536 and 18,928.
  std::uint64_t left = reply.file->size;
  for (off_t at = 0; left > 0;) {
    const ssize_t n =
        ::pread(reply.file->fd.get(), buffer.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)), at);
    // A read interrupted by a signal moved nothing, so it is repeated at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client sees a short body
    if (!emit({buffer.data(), static_cast<std::size_t>(n)})) return false;
    at += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace host_server_replies
}  // namespace qm
