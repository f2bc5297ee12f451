#include "testing/backup/pacing_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <stdexcept>

namespace qm::testing {
namespace pacing_relay_detail {

using Clock = std::chrono::steady_clock;

// The relay's socket buffers: room for a few pieces, so that what a client
// sends waits in its own socket rather than in the relay's.
constexpr int kSocketBuffer = 64 * 1024;
// A piece is about a fiftieth of a second's bytes, within these bounds.
constexpr std::uint64_t kLeastPiece = 256;
constexpr std::uint64_t kMostPiece = 16 * 1024;
constexpr std::size_t kUnpacedPiece = 64 * 1024;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("pacing relay: ") + what + " failed");
}

// Small buffers and no coalescing: each piece leaves when it is written.
void set_line_options(int fd) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

enum class Wait { ready, timeout, stopped };

// Waits for `events` on `fd` (none: `fd` -1), for the stop event or for
// `timeout_ms` (-1: no limit), whichever comes first.
Wait wait_for(int fd, short events, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    const int ready = ::poll(fds, fd < 0 ? 1 : 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? Wait::timeout : Wait::stopped;
    if (fds[0].revents != 0) return Wait::stopped;
    return Wait::ready;
  }
}

// Whether the peer of `fd` has reset the connection: what the relay still
// holds of it is not passed on, as the line has been cut.
bool was_reset(int fd) {
  pollfd state{fd, 0, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & POLLERR) != 0;
}

// Sleeps until `when`; false when the relay stops first.
bool sleep_until(Clock::time_point when, int stop_fd) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    if (left.count() <= 0) return true;
    const int wait = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (wait_for(-1, 0, stop_fd, wait) == Wait::stopped) return false;
  }
}

std::size_t piece_for(std::uint64_t rate) {
  if (rate == 0) return kUnpacedPiece;
  return static_cast<std::size_t>(std::clamp(rate / 50, kLeastPiece, kMostPiece));
}

bool send_all(int fd, const char* data, std::size_t size, int stop_fd) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd, POLLOUT, stop_fd, -1) != Wait::ready) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Resets the TCP connection of `fd`: a connect to no address disconnects
// an established socket with a RST, and leaves the descriptor open, so
// that the other direction's thread, polling it, sees it hung up.
void reset_connection(int fd) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  (void)::connect(fd, &unspecified, sizeof unspecified);
}

// Where the line is cut: each time `line` (the bytes of every connection)
// passes another multiple of `after` (0: never), both ends of the
// connection carrying it are reset and `resets` counted.
struct Cut {
  std::uint64_t after = 0;
  std::atomic<std::uint64_t>* line = nullptr;
  std::atomic<std::uint64_t>* resets = nullptr;

  // The bytes the line carries before its next cut.
  std::uint64_t left() const {
    return after == 0 ? std::numeric_limits<std::uint64_t>::max() : after - *line % after;
  }
};

// One direction of a connection: what arrives on `from` passed on to `to`,
// no faster than `rate`, counted into `carried`. The end of `from` is passed
// on as the end of `to`'s writing side; a failure or a reset shuts both
// sockets down, which ends the other direction too. Past `cut`'s bytes both
// connections are reset.
void pump(int from, int to, std::uint64_t rate, std::atomic<std::uint64_t>& carried, int stop_fd,
          Cut cut = {}) {
  std::vector<char> buffer(piece_for(rate));
  Clock::time_point next = Clock::now();
  for (;;) {
    if (rate != 0 && !sleep_until(next, stop_fd)) return;
    if (wait_for(from, POLLIN, stop_fd, -1) != Wait::ready) return;
    const bool reset = was_reset(from);
    const ssize_t n = reset ? -1 : ::recv(from, buffer.data(), buffer.size(), 0);
    if (!reset && n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0) {
      (void)::shutdown(to, SHUT_WR);
      return;
    }
    const std::size_t read = n < 0 ? 0 : static_cast<std::size_t>(n);
    const std::uint64_t left = cut.left();
    const bool cutting = read >= left;
    const std::size_t passing = cutting ? static_cast<std::size_t>(left) : read;
    if (n < 0 || !send_all(to, buffer.data(), passing, stop_fd)) {
      (void)::shutdown(from, SHUT_RDWR);
      (void)::shutdown(to, SHUT_RDWR);
      return;
    }
    carried += passing;
    if (cut.line != nullptr) *cut.line += passing;
    if (cutting) {
      reset_connection(from);
      reset_connection(to);
      ++*cut.resets;
      return;
    }
    if (rate != 0) {
      // The next piece no sooner than this one's time at the rate after it
      // went: a quiet spell earns no burst.
      const auto spent = std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(n) * 1'000'000'000ULL / rate));
      next = std::max(next, Clock::now()) + spent;
    }
  }
}

}  // namespace pacing_relay_detail

struct PacingRelay::Connection {
  UniqueFd client;
  UniqueFd server;
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
  std::thread upward;
  std::thread downward;
};

PacingRelay::PacingRelay(std::uint16_t server_port, LinkPace pace, std::uint64_t reset_up_after)
    : server_port_(server_port), pace_(pace), reset_up_after_(reset_up_after) {
  using namespace pacing_relay_detail;
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  require(static_cast<bool>(listener_), "socket");
  // Accepted connections take their buffers from the listener.
  set_line_options(listener_.get());
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  require(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
  require(::listen(listener_.get(), 64) == 0, "listen");
  require(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "getsockname");
  port_ = ntohs(address.sin_port);
  stop_event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  require(static_cast<bool>(stop_event_), "eventfd");
  acceptor_ = std::thread([this] { accept_loop(); });
}

PacingRelay::~PacingRelay() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_event_.get(), &one, sizeof one);
  acceptor_.join();
  // The acceptor has ended: no connection is added any more.
  for (const auto& connection : connections_) {
    connection->upward.join();
    connection->downward.join();
  }
}

std::string PacingRelay::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<Carried> PacingRelay::carried() const {
  std::lock_guard lock(mutex_);
  std::vector<Carried> out;
  for (const auto& connection : connections_) out.push_back({connection->up, connection->down});
  return out;
}

Carried PacingRelay::most_carried() const {
  Carried most;
  for (const Carried& each : carried()) {
    most.up = std::max(most.up, each.up);
    most.down = std::max(most.down, each.down);
  }
  return most;
}

void PacingRelay::accept_loop() {
  using namespace pacing_relay_detail;
  for (;;) {
    if (wait_for(listener_.get(), POLLIN, stop_event_.get(), -1) != Wait::ready) return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) continue;
    UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server) continue;
    set_line_options(server.get());
    const sockaddr_in target = loopback(server_port_);
    // The server listens on loopback: the connect is answered at once. A
    // refused one drops the client's connection, as a line to nowhere would.
    if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      continue;
    }
    (void)::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) | O_NONBLOCK);
    auto connection = std::make_unique<Connection>();
    connection->client = std::move(client);
    connection->server = std::move(server);
    Connection& c = *connection;
    const int stop_fd = stop_event_.get();
    const Cut cut{reset_up_after_, &line_up_, &resets_};
    c.upward = std::thread([&c, stop_fd, rate = pace_.up, cut] {
      pump(c.client.get(), c.server.get(), rate, c.up, stop_fd, cut);
    });
    c.downward = std::thread([&c, stop_fd, rate = pace_.down] {
      pump(c.server.get(), c.client.get(), rate, c.down, stop_fd);
    });
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
  }
}

}  // namespace qm::testing
