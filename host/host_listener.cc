// HostServer's listener and admission: the socket it listens on, the
// accepting thread, the caps on open connections (in all and per IP
// address) and the joining of the threads of connections that are done.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "host/host_server.h"
#include "host/host_sockets.h"

namespace qm {

std::expected<std::uint16_t, std::string> HostServer::listen() {
  sockaddr_storage address{};
  const socklen_t size = settings_.listen.to_sockaddr(address);
  listener_.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) {
    return std::unexpected("cannot make a socket: " + std::string(IoError::last().kind_text()));
  }
  const int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(listener_.get(), 256) != 0) {
    return std::unexpected("cannot listen on " + settings_.listen.text() + ": " +
                           std::string(IoError::last().kind_text()));
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const auto port = bound.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port)
                        : ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  return port;
}

void HostServer::accept_connections() {
  while (!stopping_) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    UniqueFd socket(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    reap();
    if (!socket) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;  // the listener was shut down
    }
    if (!admit(socket.get(), host_sockets::peer_address(peer))) continue;  // closed at once
    const int fd = socket.get();
    std::lock_guard lock(open_mutex_);
    open_.at(fd).thread = std::thread(
        [this, owned = std::move(socket)]() mutable { run_connection(std::move(owned)); });
  }
}

bool HostServer::admit(int fd, const std::string& address) {
  std::lock_guard lock(open_mutex_);
  if (stopping_ || open_.size() >= settings_.connections) return false;
  std::size_t& from_address = per_address_[address];
  if (from_address >= settings_.per_address) return false;
  ++from_address;
  open_[fd] = Open{address, std::chrono::steady_clock::now() + settings_.head_deadline, {}, false};
  watch_cv_.notify_all();
  return true;
}

void HostServer::run_connection(UniqueFd socket) {
  serve(socket.get());
  // Marked done before the descriptor closes, so that the watchdog never
  // shuts down a number the system has given to another connection.
  std::lock_guard lock(open_mutex_);
  Open& open = open_.at(socket.get());
  open.done = true;
  open.head_due.reset();
  if (--per_address_[open.address] == 0) per_address_.erase(open.address);
  ::shutdown(socket.get(), SHUT_RDWR);
  socket.reset();
}

void HostServer::reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(open_mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
      // A done connection's thread may still be returning; join waits for it.
      if (it->second.done && it->second.thread.joinable()) {
        finished.push_back(std::move(it->second.thread));
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : finished) thread.join();
}

}  // namespace qm
