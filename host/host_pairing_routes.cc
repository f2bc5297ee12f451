// HostServer's pairing routes: unsigned, their body within the short-code
// pairing's limit (413 before it is read), handed to the pairing on offer
// (none: 404), never touching the storage folder.

#include "backup/format/secret_bytes.h"
#include "host/host_request_body.h"
#include "host/host_server.h"
#include "host/host_server_connection.h"
#include "host/host_server_replies.h"

namespace qm {

std::optional<HostReply> HostServer::serve_pairing(Connection& connection, HostRoute route) {
  using host_server_replies::coded;
  if (connection.head.content_length > ShortCodePairing::kBodyLimit) return coded(413, "too_large");
  RequestBody body(connection.stream, std::move(connection.early), connection.head.content_length,
                   std::nullopt);
  auto text = body.read_whole();
  if (!text) return std::nullopt;
  if (pairing_ == nullptr) return coded(404, "no_pairing_offered");
  auto answer = route == HostRoute::pair_hello ? pairing_->hello(*text) : pairing_->confirm(*text);
  wipe_string(*text);  // a confirmation
  return HostReply{answer.status, "application/json", std::move(answer.body), std::nullopt};
}

}  // namespace qm
