// The host's replies: a status and a JSON body, or an object's file
// streamed after the head, always with Content-Length and
// "Connection: close".
//
//   host_server_replies::coded           an error status with {"code": ...}
//   host_server_replies::insufficient_space  507 with the host's figures
//   host_server_replies::json_reply      200 with a JSON body
//   host_server_replies::head_of         the status line and headers
//   host_server_replies::for_each_piece  the reply's bytes, piece by piece
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backup/objects/errors/destination.h"
#include "host/host_objects.h"

namespace qm {

// One reply: a status and a JSON body, or an object's file streamed after
// the head.
struct HostReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::optional<host_objects::OpenObject> file;
};

namespace host_server_replies {

HostReply coded(int status, std::string_view code);

HostReply json_reply(const nlohmann::json& body);

// The refusal of a request the disk cannot hold, with what the host can
// tell:
//   507 {"code": "insufficient_space", "required": bytes, "available": bytes}
// `required` the bytes the request brought to store (0 when it brought
// none and the host's own entries found no room), `available` what such a
// request may take now (host_space.h).
HostReply insufficient_space(std::uint64_t required, std::uint64_t available);
// The same for a write that failed for want of room, with the figures read
// after it (space_refusal_after_failure); when those cover the request,
// the body adds "short_of": "file_entries", so that the client tells the
// want of room for new files rather than figures that cannot explain it.
HostReply insufficient_space(const svc_error::DestinationInsufficientSpace& refusal);

std::string head_of(const HostReply& reply);

// The bytes of a reply: its head and body, the file read piece by piece.
// `emit` takes each piece and answers false to stop.
bool for_each_piece(const HostReply& reply, const std::function<bool(std::string_view)>& emit);

}  // namespace host_server_replies
}  // namespace qm
