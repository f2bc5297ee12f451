/*
 * Maps a request's method and path to a route through one fixed table, and reads the JSON body of
 * the list route. match walks the table in order and splits off the key; takes_key and is_pairing
 * then sort the route found for whoever handles it. Everything here works on its arguments alone.
 */
#include "host/host_routes.h"

#include <array>
#include <nlohmann/json.hpp>

namespace qm::host_routes {
namespace host_routes_detail {

struct RouteLine {
  std::string_view method;
  std::string_view path;
  bool prefix;  // the key follows the path
  HostRoute route;
};

constexpr std::array<RouteLine, 8> kRoutes{{
    {"GET", "/backup/object/get/", true, HostRoute::get},
    {"POST", "/backup/object/put/", true, HostRoute::put},
    {"GET", "/backup/object/head/", true, HostRoute::head},
    {"POST", "/backup/object/list", false, HostRoute::list},
    {"POST", "/backup/object/delete/", true, HostRoute::delete_object},
    {"GET", "/backup/space", false, HostRoute::space},
    {"POST", "/pair/hello", false, HostRoute::pair_hello},
    {"POST", "/pair/confirm", false, HostRoute::pair_confirm},
}};

}  // namespace host_routes_detail

using namespace host_routes_detail;

std::expected<RouteMatch, int> match(std::string_view method, std::string_view path) {
  // The first row whose path fits decides, which works because no row's path begins another's. GET
  // /backup/object/put/a fits the put row and gets 405 without looking further.
  for (const RouteLine& line : kRoutes) {
    const bool fits = line.prefix ? path.starts_with(line.path) : path == line.path;
    if (!fits) continue;
    if (method != line.method) return std::unexpected(405);
    // The key is passed on unchecked and may be empty, as for "/backup/object/get/".
    return RouteMatch{line.route, line.prefix ? std::string(path.substr(line.path.size())) : ""};
  }
  return std::unexpected(404);
}

// Written as exclusions, so a route added to the enum counts as taking a key until it is named
// here.
bool takes_key(HostRoute route) {
  return route != HostRoute::list && route != HostRoute::space && !is_pairing(route);
}

bool is_pairing(HostRoute route) {
  return route == HostRoute::pair_hello || route == HostRoute::pair_confirm;
}

std::expected<std::string, std::string> read_list_body(std::string_view body) {
  // The false turns exceptions off: bad JSON comes back as a discarded value.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::unexpected("list body is no JSON object");
  const auto prefix = json.find("prefix");
  if (prefix == json.end() || !prefix->is_string()) {
    return std::unexpected("list body without a text prefix");
  }
  return prefix->get<std::string>();
}

}  // namespace qm::host_routes
