// The routes of the host, each signed:
//
//   GET  /backup/object/get/<key>     the object's bytes (404 object_missing)
//   POST /backup/object/put/<key>     stores the body under the key
//   GET  /backup/object/head/<key>    {"present", "size", "sha256"}
//   POST /backup/object/list          {"prefix": ...} -> {"objects": [...]}
//   POST /backup/object/delete/<key>  removes it (404 object_missing)
//   GET  /backup/space                {"available", "reserved"}
//
// and the two of pairing by short code, unsigned, touching no object
// (host_short_pairing.h):
//
//   POST /pair/hello
//   POST /pair/confirm
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm {

enum class HostRoute { get, put, head, list, delete_object, space, pair_hello, pair_confirm };

struct RouteMatch {
  HostRoute route;
  std::string key;  // the text after the route's prefix; empty for list and space
};

namespace host_routes {

// The route `method` and `path` name, or the status refusing them: 404 for
// a path no route has, 405 for a route asked with the other method.
std::expected<RouteMatch, int> match(std::string_view method, std::string_view path);

// Whether the route names an object key.
bool takes_key(HostRoute route);
// Whether the route is one of pairing's, which no signature guards.
bool is_pairing(HostRoute route);

// The prefix of the list route's body, {"prefix": "..."} (other members
// ignored); nothing when the body does not read so.
std::expected<std::string, std::string> read_list_body(std::string_view body);

}  // namespace host_routes
}  // namespace qm
