// TCP client connections with bounded waits, what their peer has
// acknowledged, and the OpenSSL BIO that carries a TLS session over one.
//
// A connection is opened non-blocking (SOCK_CLOEXEC | SOCK_NONBLOCK), its
// connect waited for with poll, and then made blocking: later reads and
// writes are bounded by the receive and send time-outs set on it, and one
// ended by them fails with EAGAIN; or, through a bounded BIO, by the waits
// its owner gives it.
//
// The BIO writes with send(..., MSG_NOSIGNAL): a write to a connection the
// peer has closed fails with EPIPE instead of raising SIGPIPE, which would
// end the program. No process-wide signal setting is changed.
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "platform/fs.h"

namespace qm {

class TcpConnection {
 public:
  // Connects to `address` within `limit` (rounded up to whole
  // milliseconds). Fails with the error number: ETIMEDOUT when the limit
  // passed, else the socket's or connect's own.
  static std::expected<TcpConnection, int> connect(const sockaddr_storage& address,
                                                   socklen_t length,
                                                   std::chrono::nanoseconds limit);

  int fd() const { return fd_.get(); }

  // Switches send coalescing off (TCP_NODELAY); answers whether it could.
  bool set_no_delay();
  // Sets the receive and then the send time-out to `limit` (whole
  // milliseconds, above zero); answers the error number of a failure.
  std::expected<void, int> set_timeouts(std::chrono::milliseconds limit);

 private:
  explicit TcpConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

namespace tcp_socket {

// The bytes written to the TCP socket `fd` that its peer has not yet
// acknowledged (those still queued to send included); none when the system
// cannot tell. What a writer has handed its socket, less this, has crossed.
std::optional<std::uint64_t> unacknowledged(int fd);

// Makes the close of `fd` drop what is still queued and reset the
// connection, so that a transfer given up on stops at once rather than
// going on from the system's buffers after its writer has left.
void abort_on_close(int fd);

// A BIO over the connected socket `fd`, which it does not own or close.
// Reads use recv; writes use send with MSG_NOSIGNAL. A read or write ended
// by a socket time-out (EAGAIN) is reported as a retry, which OpenSSL turns
// into SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE; an interrupted call is
// repeated. Null when OpenSSL cannot make one.
BIO* new_bio(int fd);

// How long the reads and writes of a bounded BIO (below) may wait on the
// connected socket `fd`: never past `until`, and never longer than `each`
// for the next byte. Its owner moves them between TLS calls; the BIO reads
// them before every wait.
struct Waits {
  int fd = -1;
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds each{15'000};
};

// A BIO over `waits.fd` whose every wait is bounded by `waits`, which must
// outlive it; it neither owns nor closes the socket, and never waits in
// recv or send themselves (MSG_DONTWAIT; writes with MSG_NOSIGNAL) but in
// poll. OpenSSL reads a whole TLS record, and the whole handshake, in one
// call, byte after byte if the peer sends them so: the bound holds there
// too. A wait that reaches its bound is reported as a retry
// (SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE, with errno EAGAIN); what
// OpenSSL had read of a record is kept for the next call. Null when
// OpenSSL cannot make one.
BIO* new_bounded_bio(const Waits& waits);

}  // namespace tcp_socket
}  // namespace qm
