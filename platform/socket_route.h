// Which local address the system would send from to reach a socket
// address, asked without sending anything: a datagram socket connected
// towards it only selects a route.
#pragma once

#include <sys/socket.h>

#include <optional>

namespace qm {

// The local socket address (port included) of a datagram socket bound to
// the unspecified address of `remote`'s family and connected to `remote`.
// Nothing when there is no socket, no route or no local address. The socket
// is closed before the call returns; no packet leaves it.
std::optional<sockaddr_storage> route_source_address(const sockaddr_storage& remote,
                                                     socklen_t size);

}  // namespace qm
