#include "platform/tcp_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace qm {
namespace tcp_socket_detail {

using std::chrono::milliseconds;

int whole_milliseconds(std::chrono::nanoseconds limit) {
  auto rounded = std::chrono::ceil<milliseconds>(limit).count();
  return static_cast<int>(std::clamp<long long>(rounded, 0, INT_MAX));
}

// Waits for a non-blocking connect to end; answers its error number.
int finish_connect(int fd, std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int left = whole_milliseconds(deadline - std::chrono::steady_clock::now());
    if (left <= 0) return ETIMEDOUT;
    pollfd wait = {fd, POLLOUT, 0};
    int ready = ::poll(&wait, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) continue;  // the deadline is checked again above
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// Whether a failed recv or send is a time-out the caller may see as a retry.
bool timed_out(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t sent = ::send(fd_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (timed_out(errno)) BIO_set_retry_write(bio);
    return -1;
  }
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t got = ::recv(fd_of(bio), data, static_cast<std::size_t>(size), 0);
    if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    if (timed_out(errno)) BIO_set_retry_read(bio);
    return -1;
  }
}

const tcp_socket::Waits& waits_of(BIO* bio) {
  return *static_cast<const tcp_socket::Waits*>(BIO_get_data(bio));
}

// Waits for `events` on the socket within its bounds: 1 when it is ready
// (or failed: the next recv or send tells), 0 when a bound came first, -1
// when poll failed.
int bounded_wait(const tcp_socket::Waits& waits, short events) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= waits.until) return 0;
    const int left =
        whole_milliseconds(std::min<std::chrono::nanoseconds>(waits.until - now, waits.each));
    if (left <= 0) return 0;
    pollfd wait = {waits.fd, events, 0};
    const int ready = ::poll(&wait, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 ? -1 : std::min(ready, 1);
  }
}

// The bounded BIO's: whatever the socket takes or holds now, else a wait
// within the bounds for it to take or hold some.
int bounded_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const tcp_socket::Waits& waits = waits_of(bio);
  for (;;) {
    const ssize_t sent =
        ::send(waits.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (!timed_out(errno)) return -1;
    const int ready = bounded_wait(waits, POLLOUT);
    if (ready < 0) return -1;
    if (ready == 0) {
      BIO_set_retry_write(bio);
      errno = EAGAIN;
      return -1;
    }
  }
}

int bounded_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const tcp_socket::Waits& waits = waits_of(bio);
  for (;;) {
    const ssize_t got = ::recv(waits.fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    if (!timed_out(errno)) return -1;
    const int ready = bounded_wait(waits, POLLIN);
    if (ready < 0) return -1;
    if (ready == 0) {
      BIO_set_retry_read(bio);
      errno = EAGAIN;
      return -1;
    }
  }
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // writes go straight to the socket: nothing is left to push
    case BIO_CTRL_EOF:
      // How OpenSSL tells the peer's close from a failed read.
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

using BioWrite = int (*)(BIO*, const char*, int);
using BioRead = int (*)(BIO*, char*, int);

BIO_METHOD* make_method(const char* name, BioWrite write, BioRead read) {
  BIO_METHOD* made =
      BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, name);
  if (made == nullptr) return made;
  BIO_meth_set_write(made, write);
  BIO_meth_set_read(made, read);
  BIO_meth_set_ctrl(made, bio_ctrl);
  BIO_meth_set_create(made, bio_create);
  return made;
}

// Each made once and never changed; OpenSSL reads them from every session.
const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = make_method("quillmark socket", bio_write, bio_read);
  return method;
}

const BIO_METHOD* bounded_socket_method() {
  static BIO_METHOD* const method =
      make_method("quillmark bounded socket", bounded_write, bounded_read);
  return method;
}

}  // namespace tcp_socket_detail

using namespace tcp_socket_detail;

std::expected<TcpConnection, int> TcpConnection::connect(const sockaddr_storage& address,
                                                         socklen_t length,
                                                         std::chrono::nanoseconds limit) {
  UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    if (int error = finish_connect(fd.get(), limit); error != 0) return std::unexpected(error);
  }
  if (!set_blocking(fd.get())) return std::unexpected(errno);
  return TcpConnection(std::move(fd));
}

bool TcpConnection::set_no_delay() {
  int on = 1;
  return ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

std::expected<void, int> TcpConnection::set_timeouts(milliseconds limit) {
  timeval time{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd_.get(), SOL_SOCKET, option, &time, sizeof time) != 0) {
      return std::unexpected(errno);
    }
  }
  return {};
}

namespace tcp_socket {

std::optional<std::uint64_t> unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

void abort_on_close(int fd) {
  const linger now{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

BIO* new_bio(int fd) {
  const BIO_METHOD* method = socket_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

BIO* new_bounded_bio(const Waits& waits) {
  const BIO_METHOD* method = bounded_socket_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  // OpenSSL keeps the data as a pointer to change; the BIO only reads it.
  if (bio != nullptr) BIO_set_data(bio, const_cast<Waits*>(&waits));
  return bio;
}

}  // namespace tcp_socket
}  // namespace qm
