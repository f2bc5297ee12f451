/*
 * A TLS server on loopback that plays a script of steps to the clients that connect. An acceptor
 * thread gives each connection a thread of its own, which shakes hands, waits for the first bytes
 * of a request, takes the next step from the queue all connections share, reads what the step
 * asks, records it, answers at the step's pace, and then keeps or ends the connection. mutex_
 * guards the script, the counts and the recorded requests. Waits also watch an eventfd, which
 * stop() signals before it joins the threads.
 */
#include "testing/backup/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "platform/text.h"

namespace qm::testing {
namespace tls_peer_detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// `closed` covers more than a client that left: a failed poll and any SSL error other than a wish
// to read or write end up there too.
enum class Wait { ready, stopped, timed_out, closed };

Clock::time_point deadline_after(milliseconds wait) {
  // max() stands for no deadline; wait_for tests for it first and does no arithmetic on it.
  if (wait == kPeerForever) return Clock::time_point::max();
  return Clock::now() + wait;
}

// Waits for `events` on `fd`, the stop event or `deadline`, whichever comes
// first. The stop event, once signalled, stays readable.
Wait wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left polls for 1 ms; rounded down it would be 0 and end the
      // wait early.
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::timed_out;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    // The stop event comes first, so that it is seen before anything else.
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
    // A negative fd leaves only the stop event to poll, which turns the wait into a sleep that
    // stop() can cut short.
    int ready = ::poll(fds, fd < 0 ? 1 : 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::closed;
    }
    if (fds[0].revents != 0) return Wait::stopped;
    // The poll ran out, perhaps only because its timeout was capped at INT_MAX; the check at the
    // top of the loop decides whether the deadline has really passed.
    if (ready == 0) continue;
    // Tested before any hang-up, so that bytes which arrived together with the client's close are
    // still read.
    if ((fds[1].revents & events) != 0) return Wait::ready;
    return Wait::closed;  // POLLHUP, POLLERR or POLLNVAL without what was asked
  }
}

// Sleeps for `pause` unless the peer stops first; answers false if it did.
bool pause_unless_stopped(int stop_fd, milliseconds pause) {
  return wait_for(-1, 0, stop_fd, deadline_after(pause)) != Wait::stopped;
}

// One TLS connection over a non-blocking socket, every wait bounded by the
// stop event.
class TlsStream {
 public:
  TlsStream(int fd, SSL* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}

  Wait handshake() {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // could make a plain wish to wait look like a failure. The same holds for the calls below.
      ERR_clear_error();
      int result = SSL_accept(ssl_);
      if (result == 1) return Wait::ready;
      // There is no deadline here: a client that connects and stays silent keeps its thread until
      // it leaves or the peer stops.
      if (Wait w = after(result, Clock::time_point::max()); w != Wait::ready) return w;
    }
  }

  // Appends at least one byte to `into` unless the client leaves, the peer
  // stops or `deadline` passes first.
  Wait read_some(std::string& into, Clock::time_point deadline) {
    char buffer[16384];
    for (;;) {
      ERR_clear_error();
      // Reading is tried before waiting, because decrypted bytes may already lie inside the SSL
      // object, where a poll on the socket would not see them.
      int result = SSL_read(ssl_, buffer, sizeof buffer);
      if (result > 0) {
        into.append(buffer, static_cast<std::size_t>(result));
        return Wait::ready;
      }
      if (Wait w = after(result, deadline); w != Wait::ready) return w;
    }
  }

  Wait write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ERR_clear_error();
      int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
      // When OpenSSL asks for a wait, the same write must be repeated with the same bytes; `bytes`
      // moves on only after a success, so the next turn of the loop does that.
      int result = SSL_write(ssl_, bytes.data(), size);
      if (result > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(result));
        continue;
      }
      if (Wait w = after(result, Clock::time_point::max()); w != Wait::ready) return w;
    }
    return Wait::ready;
  }

  void send_close_notify() {
    ERR_clear_error();
    // One call sends the closing alert and does not wait for the client's; the result is ignored
    // because the connection ends next in any case.
    SSL_shutdown(ssl_);
  }

 private:
  // What an SSL call that did not succeed asks for: a wait for the socket,
  // or the end of the connection.
  Wait after(int result, Clock::time_point deadline) {
    // The wait follows what OpenSSL asks for, not the caller's direction, since a read may first
    // have to write and a write may first have to read.
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return wait_for(fd_, POLLIN, stop_fd_, deadline);
      case SSL_ERROR_WANT_WRITE:
        return wait_for(fd_, POLLOUT, stop_fd_, deadline);
      default:
        return Wait::closed;
    }
  }

  int fd_;
  SSL* ssl_;
  int stop_fd_;
};

// The Content-Length of a request head (0 when absent or unreadable).
std::size_t content_length(std::string_view head) {
  while (!head.empty()) {
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !equals_ascii_ci(line.substr(0, colon), "content-length")) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // The first Content-Length line decides, and digits count up to the first other character, so
    // "12x" gives 12. The cap at SIZE_MAX / 16 keeps the next multiplication by 10, and the
    // caller's sum with the head's size, from wrapping.
    std::size_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      length =
          std::min<std::size_t>(length * 10 + static_cast<std::size_t>(c - '0'), SIZE_MAX / 16);
    }
    return length;
  }
  return 0;
}

// Moves the first `count` bytes of `pending` into `out`.
void move_front(std::string& pending, std::size_t count, std::string& out) {
  out = pending.substr(0, count);
  pending.erase(0, count);
}

// Takes what `step` asks of the request into `out`, reading more into
// `pending` as needed; answers whether all of it came before the client
// left or the peer stopped (what did come is in `out` either way).
bool take_request(TlsStream& stream, const PeerStep& step, std::string& pending, std::string& out) {
  // The condition is tested before each read, so bytes left over from an earlier step may satisfy
  // it without touching the socket. On failure everything received so far goes to `out`.
  auto read_until = [&](auto&& enough) {
    while (!enough()) {
      if (stream.read_some(pending, Clock::time_point::max()) != Wait::ready) {
        out = std::move(pending);
        pending.clear();
        return false;
      }
    }
    return true;
  };
  switch (step.take) {
    case PeerStep::Take::request: {
      std::size_t head_end = std::string::npos;
      if (!read_until([&] { return (head_end = pending.find("\r\n\r\n")) != std::string::npos; })) {
        return false;
      }
      // head_end + 2 keeps the line break of the last header. With the blank line found at offset
      // 60 and a Content-Length of 5, the request is 60 + 4 + 5 = 69 bytes; anything beyond stays
      // in `pending` for the next step.
      std::size_t whole =
          head_end + 4 + content_length(std::string_view(pending).substr(0, head_end + 2));
      if (!read_until([&] { return pending.size() >= whole; })) return false;
      move_front(pending, whole, out);
      return true;
    }
    case PeerStep::Take::first_bytes:
      if (!read_until([&] { return pending.size() >= step.first_bytes; })) return false;
      move_front(pending, step.first_bytes, out);
      return true;
    case PeerStep::Take::until_quiet:
      for (;;) {
        // The quiet time starts anew after each read. Both silence and a client that leaves
        // complete the request; only a stop answers false.
        Wait w = stream.read_some(pending, deadline_after(step.quiet));
        if (w == Wait::ready) continue;
        move_front(pending, pending.size(), out);
        return w != Wait::stopped;
      }
    case PeerStep::Take::nothing:
    case PeerStep::Take::no_handshake:
      // `pending` is left as it is, so on a kept connection the next step finds the same bytes and
      // begins without another read.
      return true;
  }
  return true;
}

// Sends the answer as the step paces it; false when the client left or the
// peer stopped on the way.
bool send_answer(TlsStream& stream, const PeerStep& step, int stop_fd) {
  std::string_view rest = step.answer;
  // A piece of 0 means the whole answer in one go. Ten bytes in pieces of 4 go out as 4, 4 and 2,
  // with a pause after the first two but not after the last.
  std::size_t piece = step.piece == 0 ? rest.size() : step.piece;
  while (!rest.empty()) {
    std::string_view now = rest.substr(0, piece);
    rest.remove_prefix(now.size());
    if (stream.write_all(now) != Wait::ready) return false;
    if (!rest.empty() && step.pause.count() > 0 && !pause_unless_stopped(stop_fd, step.pause)) {
      return false;
    }
  }
  return true;
}

// Holds the connection, unread, until the client closes its side, `hold`
// passes or the peer stops.
void hold_connection(int fd, int stop_fd, milliseconds hold) {
  // POLLRDHUP reports the client's close without reading, so request bytes that still arrive do
  // not end the hold.
  if (hold.count() > 0) wait_for(fd, POLLRDHUP, stop_fd, deadline_after(hold));
}

// Ends the TCP connection as `how` says. A close sends FIN first and drains
// for a moment, so that the client reads what was sent before the kernel
// could answer its late bytes with a reset.
void end_connection(UniqueFd& fd, int stop_fd, PeerClose how) {
  if (how == PeerClose::reset) {
    // Lingering switched on with a time of zero makes the close below drop unsent data and send a
    // reset instead of a FIN.
    linger abortive = {1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    fd.reset();
    return;
  }
  ::shutdown(fd.get(), SHUT_WR);
  // The FIN is already out, but nothing is drained: bytes of the client that are unread or still
  // to come are met with a reset.
  if (how == PeerClose::shut_then_reset) {
    fd.reset();
    return;
  }
  // Fixed once before the loop, so a client that keeps sending cannot stretch the drain beyond one
  // second in all.
  auto deadline = deadline_after(milliseconds(1000));
  char sink[4096];
  while (wait_for(fd.get(), POLLIN, stop_fd, deadline) == Wait::ready) {
    if (::recv(fd.get(), sink, sizeof sink, 0) <= 0) break;
  }
  fd.reset();
}

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("starting the TLS peer: ") + what);
}

void set_versions(SSL_CTX* context, PeerTlsVersions versions) {
  int low = TLS1_2_VERSION;
  int high = TLS1_3_VERSION;
  switch (versions) {
    case PeerTlsVersions::tls12_to_13:
      break;
    case PeerTlsVersions::tls12_only:
      high = TLS1_2_VERSION;
      break;
    case PeerTlsVersions::tls13_only:
      low = TLS1_3_VERSION;
      break;
    case PeerTlsVersions::tls11_only:
      low = high = TLS1_1_VERSION;
      // Current OpenSSL allows TLS 1.1 only at security level 0, so the level is lowered for this
      // context alone.
      SSL_CTX_set_security_level(context, 0);
      require(SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0") == 1, "TLS 1.1 suites");
      break;
  }
  require(SSL_CTX_set_min_proto_version(context, low) == 1, "lowest version");
  require(SSL_CTX_set_max_proto_version(context, high) == 1, "highest version");
}

SSL_CTX* make_context(const TlsIdentity& identity, PeerTlsVersions versions) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  require(context != nullptr, "SSL_CTX_new");
  require(SSL_CTX_use_certificate(context, identity.leaf()) == 1, "certificate");
  // Chain certificates attach to the context's current certificate, so the leaf has to be set
  // first. The context takes its own references, so the identity need not outlive it.
  for (const X509Ptr& certificate : identity.chain()) {
    require(SSL_CTX_add1_chain_cert(context, certificate.get()) == 1, "chain");
  }
  require(SSL_CTX_use_PrivateKey(context, identity.key()) == 1, "key");
  require(SSL_CTX_check_private_key(context) == 1, "key matches certificate");
  // No tickets: nothing is sent after the handshake that a client could
  // take for part of an answer.
  SSL_CTX_set_num_tickets(context, 0);
  // The ticket count above governs TLS 1.3; this option switches tickets off for TLS 1.2.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  set_versions(context, versions);
  return context;
}

UniqueFd listen_on_loopback(PeerFamily family, std::uint16_t& port) {
  int domain = family == PeerFamily::ipv6 ? AF_INET6 : AF_INET;
  // Non-blocking, so that an accept whose client has already gone returns instead of holding the
  // acceptor, where stop() could not reach it.
  UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  require(static_cast<bool>(fd), "socket");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == PeerFamily::ipv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  }
  // The port is still zero from the cleared storage, so the kernel picks a free one, which
  // getsockname reads back below.
  require(::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0, "bind");
  // From here clients can connect and wait in the backlog, even before the acceptor thread runs.
  require(::listen(fd.get(), 64) == 0, "listen");
  require(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) == 0,
          "getsockname");
  port = ntohs(family == PeerFamily::ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace tls_peer_detail

using namespace tls_peer_detail;

PeerStep PeerStep::reply(std::string answer) {
  PeerStep step;
  step.answer = std::move(answer);
  return step;
}

PeerStep PeerStep::reply_and_close(std::string answer, PeerClose how) {
  PeerStep step = reply(std::move(answer));
  step.close = how;
  return step;
}

PeerStep PeerStep::cut(std::string_view answer, std::size_t sent, PeerClose how) {
  // substr allows a `sent` beyond the end, which sends the whole answer; 8 bytes of "HTTP/1.1 200
  // OK" leave "HTTP/1.1". `keep` is replaced, because on an open connection the client would wait
  // for the rest.
  return reply_and_close(std::string(answer.substr(0, sent)),
                         how == PeerClose::keep ? PeerClose::abrupt : how);
}

PeerStep PeerStep::close_before_answer(PeerClose how) { return reply_and_close({}, how); }

PeerStep PeerStep::stall(milliseconds hold) {
  // The step still takes its request first; the empty answer then leaves the client waiting
  // through `hold` until the connection ends.
  PeerStep step = close_before_answer(PeerClose::abrupt);
  step.hold = hold;
  return step;
}

PeerStep PeerStep::trickle(std::string answer, std::size_t piece, milliseconds pause) {
  PeerStep step = reply(std::move(answer));
  step.piece = piece;
  step.pause = pause;
  return step;
}

PeerStep PeerStep::no_handshake(milliseconds hold) {
  PeerStep step = stall(hold);
  // Replacing `take` is what lets serve() act on the step before it creates any TLS state.
  step.take = Take::no_handshake;
  return step;
}

PeerStep PeerStep::close_while_receiving(std::size_t bytes) {
  PeerStep step = close_before_answer(PeerClose::shut_then_reset);
  step.take = Take::first_bytes;
  // Counted from the start of the request, head included, so a number smaller than the request
  // closes while the client may still be sending.
  step.first_bytes = bytes;
  return step;
}

PeerStep PeerStep::record_until_quiet(std::string answer, milliseconds quiet) {
  PeerStep step = reply_and_close(std::move(answer), PeerClose::notify);
  step.take = Take::until_quiet;
  step.quiet = quiet;
  return step;
}

std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " ";
  response += reason_phrase(status);
  response += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Each extra header must bring its own line break, since the blank line that ends the head
  // follows directly.
  response += extra_headers;
  response += "\r\n";
  response += body;
  return response;
}

ScriptedTlsPeer::ScriptedTlsPeer(const TlsIdentity& identity, std::vector<PeerStep> script,
                                 PeerOptions options)
    : options_(options),
      context_(make_context(identity, options.versions), &SSL_CTX_free),
      listener_(listen_on_loopback(options.family, port_)),
      stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      script_(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end())) {
  require(static_cast<bool>(stop_event_), "eventfd");
  // Started last, once the context, listener and stop event exist and the event has been checked,
  // because the thread uses them at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedTlsPeer::~ScriptedTlsPeer() { stop(); }

void ScriptedTlsPeer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns here, so the destructor may follow an explicit stop() without joining
    // the threads twice.
    if (stopped_) return;
    stopped_ = true;
  }
  std::uint64_t one = 1;
  // Nothing reads the event back, so this one write wakes the acceptor and the connection threads
  // alike. The joins run without the mutex, which those threads may need before they can end.
  [[maybe_unused]] ssize_t written = ::write(stop_event_.get(), &one, sizeof one);
  acceptor_.join();
  // The acceptor has ended, so no thread is added any more.
  for (std::thread& thread : connection_threads_) thread.join();
  // connections() looks at the listener under this mutex, so closing it needs the lock even with
  // the threads gone.
  std::lock_guard lock(mutex_);
  listener_.reset();
}

void ScriptedTlsPeer::add(PeerStep step) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(step));
}

std::string ScriptedTlsPeer::host() const {
  return options_.family == PeerFamily::ipv6 ? "::1" : "127.0.0.1";
}

std::string ScriptedTlsPeer::address() const {
  std::string port = std::to_string(port_);
  return options_.family == PeerFamily::ipv6 ? "[::1]:" + port : "127.0.0.1:" + port;
}

int ScriptedTlsPeer::connections() const {
  std::lock_guard lock(mutex_);
  int waiting = 0;
  if (listener_) {
    pollfd pending = {listener_.get(), POLLIN, 0};
    // A connection the acceptor has not yet taken counts too, but as one however many wait.
    // accept_loop accepts and counts under the same mutex, so a connection cannot be missed or
    // counted twice in between.
    waiting = ::poll(&pending, 1, 0) > 0 ? 1 : 0;
  }
  return connections_ + waiting;
}

int ScriptedTlsPeer::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::vector<PeerRequest> ScriptedTlsPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedTlsPeer::steps_left() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

bool ScriptedTlsPeer::wait_for_requests(std::size_t count, milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Requests recorded before the call count as well; the answer is false if `limit` passes with
  // fewer than `count`.
  return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void ScriptedTlsPeer::record(PeerRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notified after the lock is released, so a woken waiter can take the mutex straight away.
  recorded_.notify_all();
}

PeerStep ScriptedTlsPeer::next_step() {
  std::lock_guard lock(mutex_);
  // With the script used up the connection is closed politely without an answer, so an unexpected
  // request fails quickly instead of hanging.
  if (script_.empty()) return PeerStep::close_before_answer(PeerClose::notify);
  PeerStep step = std::move(script_.front());
  script_.pop_front();
  return step;
}

bool ScriptedTlsPeer::take_no_handshake_step(PeerStep& step) {
  std::lock_guard lock(mutex_);
  // Only the front of the queue is looked at, and any other kind of step stays there. Testing and
  // removing under one lock keeps two connections from taking the same step.
  if (script_.empty() || script_.front().take != PeerStep::Take::no_handshake) return false;
  step = std::move(script_.front());
  script_.pop_front();
  return true;
}

void ScriptedTlsPeer::accept_loop() {
  // A write to a connection the client has closed must not end the test
  // program; the connection threads inherit this mask.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    Wait w = wait_for(listener_.get(), POLLIN, stop_event_.get(), Clock::time_point::max());
    if (w != Wait::ready) return;
    std::lock_guard lock(mutex_);
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client may have gone between the poll and the accept; the loop simply waits for the next
    // one.
    if (fd < 0) continue;
    int number = ++connections_;
    connection_threads_.emplace_back([this, fd, number] { serve(UniqueFd(fd), number); });
  }
}

void ScriptedTlsPeer::serve(UniqueFd socket, int number) {
  int stop_fd = stop_event_.get();
  PeerStep step;
  // Decided before any TLS state exists, so the client's first handshake message stays unanswered
  // while the connection is held.
  if (take_no_handshake_step(step)) {
    hold_connection(socket.get(), stop_fd, step.hold);
    end_connection(socket, stop_fd, step.close == PeerClose::keep ? PeerClose::abrupt : step.close);
    return;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), &SSL_free);
  // SSL_set_fd does not take ownership of the descriptor: freeing the SSL leaves it open, and
  // `socket` closes it.
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) return;
  TlsStream stream(socket.get(), ssl.get(), stop_fd);
  if (stream.handshake() != Wait::ready) return;
  {
    std::lock_guard lock(mutex_);
    ++handshakes_;
  }
  std::string pending;
  for (;;) {
    // The step is chosen once a request begins, so that a connection kept
    // idle takes no step meant for the next connection's request.
    if (pending.empty() && stream.read_some(pending, Clock::time_point::max()) != Wait::ready)
      return;
    step = next_step();
    PeerRequest request;
    request.connection = number;
    request.complete = take_request(stream, step, pending, request.bytes);
    bool whole = request.complete;
    // Recorded even when the request was cut short, with `complete` false, and before the answer
    // goes out, so a client that has its answer finds its request already listed.
    if (step.take != PeerStep::Take::nothing) record(std::move(request));
    if (!whole) return;
    if (!send_answer(stream, step, stop_fd)) return;
    hold_connection(socket.get(), stop_fd, step.hold);
    if (step.close == PeerClose::keep) continue;
    // The alert has to go out before end_connection shuts the sending side. The other ways of
    // closing leave it out, so the client sees the stream end without a TLS goodbye.
    if (step.close == PeerClose::notify) stream.send_close_notify();
    end_connection(socket, stop_fd, step.close);
    return;
  }
}

}  // namespace qm::testing
