/*
 * Keys a peer by its address, bounds the waits on its socket, and empties that socket before the
 * close.
 */
#include "host/host_sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <cstddef>

namespace qm::host_sockets {

std::string peer_address(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    // The key is 4 raw bytes for IPv4 and 16 for IPv6, without the port, so connections from one
    // address share it.
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  return {};
}

void prepare_socket(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500,000 µs, as tv_usec must stay below a million.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[16384];
  // A silent client ends this after 200 ms, a steady sender after about 1 MiB.
  for (std::size_t total = 0; total < (1u << 20);) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace qm::host_sockets
