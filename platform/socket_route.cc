#include "platform/socket_route.h"

#include <netinet/in.h>

#include "platform/fs.h"

namespace qm {
namespace socket_route_detail {

// The unspecified address of the family, port 0.
std::pair<sockaddr_storage, socklen_t> unspecified(sa_family_t family) {
  sockaddr_storage any{};
  any.ss_family = family;  // the address and port of both forms are zero
  return {any,
          family == AF_INET ? socklen_t{sizeof(sockaddr_in)} : socklen_t{sizeof(sockaddr_in6)}};
}

}  // namespace socket_route_detail

std::optional<sockaddr_storage> route_source_address(const sockaddr_storage& remote,
                                                     socklen_t size) {
  if (remote.ss_family != AF_INET && remote.ss_family != AF_INET6) return std::nullopt;
  const UniqueFd socket(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  const auto [any, any_size] = socket_route_detail::unspecified(remote.ss_family);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), any_size) != 0) {
    return std::nullopt;
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), size) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return std::nullopt;
  }
  return local;
}

}  // namespace qm
