// One attempt of the paired-host exchange: connect, socket time-outs, TLS
// session, request written, head and body read, connection closed.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "backup/objects/transfer_stop.h"
#include "backup/transport/host_http.h"
#include "backup/transport/host_http_head.h"
#include "backup/transport/host_http_request.h"
#include "platform/tcp_socket.h"

namespace qm::host_http {
namespace host_http_exchange_detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kSocketTimeLimit{15};
constexpr std::size_t kPiece = 65'536;
constexpr std::size_t kHeadRead = 1'024;
constexpr milliseconds kLookEvery{250};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

TransportError timeout() { return TransportError::bare(TransportErrorKind::Timeout); }

// The longest wait for a byte: the time left, at most 15 s, in whole
// milliseconds rounded up (15 s exactly once that is the smaller).
milliseconds socket_time_limit(Clock::duration left) {
  if (left >= kSocketTimeLimit) return kSocketTimeLimit;
  return std::chrono::ceil<milliseconds>(left);
}

// `from` + `span`, the latest time there is rather than an overflow.
Clock::time_point saturating_after(Clock::time_point from, std::chrono::nanoseconds span) {
  const auto room =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - from);
  return span >= room ? Clock::time_point::max()
                      : from + std::chrono::duration_cast<Clock::duration>(span);
}

// One TLS session over one TCP connection, both closed when it goes (the
// session first), within the time its attempt's pace gives it. The session
// reads and writes through a bounded BIO (tcp_socket.h), so that no wait,
// even one inside a TLS record or the handshake, outlasts the deadline or
// 15 s of silence, however slowly the host's bytes come. Every read and
// write is classified the same way.
//
// The pace is told what has crossed: the request body's bytes the host has
// acknowledged (those written less those the system still holds, which on
// a slow line may be megabytes) and the answer's bytes received. A socket
// time-out while the system still holds some of the request is no silence:
// the read or write is tried again, within the time the pace gives.
class Session {
 public:
  static std::expected<Session, TransportError> open(const HostTlsConfig& config,
                                                     const StoredAddress& address,
                                                     Clock::time_point start, AttemptPace& pace);

  // "timeout" once the attempt's time is up, "stopped" (a connection
  // failure) once the watched stop is set. Otherwise the BIO's waits are
  // bound to the deadline as it now stands, and each to what is left (at
  // most 15 s), or to kLookEvery while the request's bytes drain so that
  // their crossing is seen.
  std::expected<void, TransportError> check_time();
  // `bytes` more of the answer's body have arrived.
  void received(std::uint64_t bytes) {
    received_ += bytes;
    look();
  }
  // The request's body has been written whole.
  void body_written() {
    body_done_ = true;
    look();
  }
  // From now on, the attempt fails at its next look once `stop` is set
  // (ByteReader::stop of the body being sent), while the body drains too.
  void watch(const TransferStop* stop) { stop_ = stop; }
  // Drops what the system still holds to send when the socket closes: a
  // failed attempt stops at once.
  void abort() { tcp_socket::abort_on_close(socket_.fd()); }

  // Writes all of `bytes` in pieces of at most 64 KiB, the time checked
  // before each; the handshake runs inside the first. A body's pieces are
  // counted as they go.
  std::expected<void, TransportError> write(std::span<const std::uint8_t> bytes) {
    return write_pieces(bytes, false);
  }
  std::expected<void, TransportError> write_body(std::span<const std::uint8_t> bytes) {
    return write_pieces(bytes, true);
  }
  // Reads at most `buffer.size()` bytes; 0 when the host has closed.
  std::expected<std::size_t, TransportError> read(std::span<std::uint8_t> buffer);

 private:
  Session(TcpConnection socket, std::unique_ptr<tcp_socket::Waits> waits,
          std::unique_ptr<SSL, SslFree> ssl, Clock::time_point start, AttemptPace& pace)
      : socket_(std::move(socket)),
        waits_(std::move(waits)),
        ssl_(std::move(ssl)),
        start_(start),
        pace_(&pace) {}

  Clock::time_point deadline() const { return saturating_after(start_, pace_->deadline()); }
  std::expected<void, TransportError> write_pieces(std::span<const std::uint8_t> bytes, bool body);
  // Tells the pace what has crossed.
  void look();
  // After `failure`: whether to try the same read or write again: a socket
  // time-out that was no silence of the host's (the request's bytes still
  // on their way, or a short look at them), with time left. The pace, not
  // the socket, judges whether the bytes move fast enough.
  bool try_again(const TransportError& failure);
  // A failure of the TLS stream: the verifier's refusal, a socket time-out,
  // or `step` failing for any other reason.
  TransportError classify(int result, int error_number, std::string_view step) const;

  TcpConnection socket_;
  // Where the BIO finds its bounds; held apart so that it stays put as the
  // session moves. Declared before the session, which goes first.
  std::unique_ptr<tcp_socket::Waits> waits_;
  std::unique_ptr<SSL, SslFree> ssl_;
  Clock::time_point start_;
  AttemptPace* pace_;
  std::uint64_t written_ = 0;   // of the request's body
  std::uint64_t received_ = 0;  // of the answer's
  bool body_done_ = false;
  std::optional<std::uint64_t> queued_;  // unacknowledged at the last look
  const TransferStop* stop_ = nullptr;   // of the body being sent
};

std::expected<Session, TransportError> Session::open(const HostTlsConfig& config,
                                                     const StoredAddress& address,
                                                     Clock::time_point start, AttemptPace& pace) {
  sockaddr_storage target{};
  socklen_t length = address.to_sockaddr(target);
  auto socket = TcpConnection::connect(
      target, length, std::min<std::chrono::nanoseconds>(pace.deadline(), kConnectLimit));
  if (!socket) return std::unexpected(TransportError::connection("connect_failed"));
  socket->set_no_delay();  // a failure only costs latency
  const Clock::time_point deadline = saturating_after(start, pace.deadline());
  const Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(timeout());
  auto waits = std::make_unique<tcp_socket::Waits>(
      tcp_socket::Waits{socket->fd(), deadline, socket_time_limit(left)});
  // No server name: the host is reached by IP literal, which is never sent
  // as one, and its pin alone decides.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(config.context()));
  BIO* bio = ssl ? tcp_socket::new_bounded_bio(*waits) : nullptr;
  if (bio == nullptr) return std::unexpected(TransportError::connection("tls_session_failed"));
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_connect_state(ssl.get());
  // A close without close_notify reads as the end of the stream; the
  // Content-Length framing still tells a cut body from a whole one.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return Session(std::move(*socket), std::move(waits), std::move(ssl), start, pace);
}

std::expected<void, TransportError> Session::check_time() {
  if (!transfer_stop::check(stop_)) return std::unexpected(TransportError::connection("stopped"));
  const Clock::time_point end = deadline();
  const Clock::duration left = end - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(timeout());
  milliseconds each = socket_time_limit(left);
  // While the request's bytes still drain, a wait ends in time to see them
  // cross, well before the deadline they move on.
  if (queued_.value_or(0) > 0) each = std::min(each, kLookEvery);
  waits_->until = end;
  waits_->each = each;
  return {};
}

TransportError Session::classify(int result, int error_number, std::string_view step) const {
  if (host_tls::refused_certificate(ssl_.get())) {
    return TransportError::bare(TransportErrorKind::CertificateNotPinned);
  }
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return timeout();  // a wait reached its bound
    case SSL_ERROR_SYSCALL:
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) return timeout();
      return TransportError::connection(step);
    default:
      return TransportError::connection(step);
  }
}

void Session::look() {
  queued_ = tcp_socket::unacknowledged(socket_.fd());
  const std::uint64_t held = std::min(queued_.value_or(0), written_);
  const auto elapsed = Clock::now() - start_;
  pace_->moved(elapsed, written_ - held + received_);
  // Where the system cannot tell, what was written counts as crossed.
  if (body_done_ && queued_.value_or(0) == 0) pace_->request_sent(elapsed);
}

bool Session::try_again(const TransportError& failure) {
  if (failure.kind() != TransportErrorKind::Timeout) return false;
  look();
  // Fifteen seconds of silence with nothing of the request on its way
  // fail the attempt; a shorter wait was a look, or the deadline.
  if (queued_.value_or(0) == 0 && waits_->each >= kSocketTimeLimit) return false;
  return check_time().has_value();
}

std::expected<void, TransportError> Session::write_pieces(std::span<const std::uint8_t> bytes,
                                                          bool body) {
  while (!bytes.empty()) {
    if (auto in_time = check_time(); !in_time) return in_time;
    std::span<const std::uint8_t> piece = bytes.first(std::min(bytes.size(), kPiece));
    std::size_t written = 0;
    for (;;) {
      ERR_clear_error();
      const int result = SSL_write_ex(ssl_.get(), piece.data(), piece.size(), &written);
      if (result == 1) break;
      const TransportError failure = classify(result, errno, "write_failed");
      // OpenSSL takes a write again with the same piece.
      if (!try_again(failure)) return std::unexpected(failure);
    }
    if (body) {
      written_ += written;
      look();
    }
    bytes = bytes.subspan(written);
  }
  return {};
}

std::expected<std::size_t, TransportError> Session::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
    if (result == 1) return got;
    const int error_number = errno;
    if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_ZERO_RETURN) return 0;
    const TransportError failure = classify(result, error_number, "read_failed");
    // The host may not answer before the request's last bytes reach it.
    if (!try_again(failure)) return std::unexpected(failure);
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A Reopenable body: a fresh reader, exactly `declared` bytes through one
// zero-filled 64 KiB buffer, and one more read that must find its end.
std::expected<void, TransportError> write_reopened(Session& session,
                                                   const HostRequestBody::Reopenable& body) {
  const TransportError unreadable = TransportError::connection("request_body_unreadable");
  auto reader = body.open ? body.open() : IoResult<std::unique_ptr<ByteReader>>(nullptr);
  if (!reader || *reader == nullptr) return std::unexpected(unreadable);
  session.watch((*reader)->stop());
  std::vector<std::uint8_t> buffer(kPiece, 0);
  std::uint64_t sent = 0;
  for (;;) {
    if (auto in_time = session.check_time(); !in_time) return in_time;
    if (sent == body.declared) {
      IoResult<std::size_t> more = (*reader)->read(std::span(buffer).first(1));
      if (!more) return std::unexpected(unreadable);
      if (*more > 0) return std::unexpected(TransportError::connection("request_body_long"));
      return {};
    }
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, body.declared - sent));
    IoResult<std::size_t> got = (*reader)->read(std::span(buffer).first(want));
    if (!got) return std::unexpected(unreadable);
    if (*got == 0) return std::unexpected(TransportError::connection("request_body_short"));
    if (auto written = session.write_body(std::span(buffer).first(*got)); !written) {
      return written;
    }
    sent += *got;
  }
}

std::expected<void, TransportError> write_request(Session& session, const HostRequest& request) {
  std::string head = request_head(request);
  if (auto written = session.write(bytes_of(head)); !written) return written;
  struct Body {
    Session& session;
    std::expected<void, TransportError> operator()(const HostRequestBody::Empty&) const {
      return {};
    }
    std::expected<void, TransportError> operator()(const HostRequestBody::Bytes& body) const {
      return session.write_body(body.bytes);
    }
    std::expected<void, TransportError> operator()(const HostRequestBody::Reopenable& body) const {
      return write_reopened(session, body);
    }
  };
  // The socket BIO is unbuffered: once written, nothing is left to flush.
  if (auto written = std::visit(Body{session}, request.body.value); !written) return written;
  // Once it has crossed, the answer to a body is awaited within the
  // attempt limit from then; a request without one waits as a download does.
  if (request.body.length() > 0) session.body_written();
  return {};
}

// Reads the head 1 KiB at a time; answers it and everything received.
std::expected<std::pair<ResponseHead, std::string>, TransportError> read_response_head(
    Session& session) {
  std::string received;
  received.reserve(kHeadRead);
  for (;;) {
    if (auto in_time = session.check_time(); !in_time) return std::unexpected(in_time.error());
    std::size_t before = received.size();
    received.resize(before + kHeadRead);
    auto got = session.read(
        std::span(reinterpret_cast<std::uint8_t*>(received.data()) + before, kHeadRead));
    received.resize(before + got.value_or(0));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(TransportError::connection("closed_before_response"));
    auto head = read_head(received);
    if (!head) return std::unexpected(head.error());
    if (*head) return std::pair(std::move(**head), std::move(received));
  }
}

// Where a body goes: into the response, or into the sink.
class BodyTarget {
 public:
  explicit BodyTarget(ByteSink* sink) : sink_(sink) {}

  std::expected<void, TransportError> take(std::span<const std::uint8_t> piece) {
    if (sink_ == nullptr) {
      body_.insert(body_.end(), piece.begin(), piece.end());
      return {};
    }
    if (piece.empty() || write_all(*sink_, piece)) return {};
    return std::unexpected(TransportError::connection("sink_write_failed"));
  }
  bool streamed() const { return sink_ != nullptr; }
  std::vector<std::uint8_t> take_body() { return std::move(body_); }

 private:
  ByteSink* sink_;
  std::vector<std::uint8_t> body_;
};

// Exactly Content-Length bytes: those that came with the head, then reads of
// at most 64 KiB; nothing beyond the declared length is read.
std::expected<void, TransportError> read_body(Session& session, const ResponseHead& head,
                                              std::string_view received, BodyTarget& target) {
  std::string_view first = first_body_bytes(received, head);
  if (auto taken = target.take(bytes_of(first)); !taken) return taken;
  std::uint64_t arrived = first.size();
  session.received(arrived);
  std::vector<std::uint8_t> buffer(kPiece, 0);
  while (arrived < head.content_length) {
    if (auto in_time = session.check_time(); !in_time) return in_time;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, head.content_length - arrived));
    auto got = session.read(std::span(buffer).first(want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(TransportError::short_read(head.content_length, arrived));
    if (auto taken = target.take(std::span(buffer).first(*got)); !taken) return taken;
    arrived += *got;
    session.received(*got);
  }
  return {};
}

// The request written and its answer read over `session`.
Result converse(Session& session, const HostRequest& request, ByteSink* sink) {
  if (auto written = write_request(session, request); !written)
    return std::unexpected(written.error());
  auto head = read_response_head(session);
  if (!head) return std::unexpected(head.error());
  auto& [parsed, received] = *head;
  const bool success = parsed.status >= 200 && parsed.status <= 299;
  bool streams = sink != nullptr && success;
  if (!streams) {
    const std::uint64_t most = success ? request.buffer_limit : kErrorBodyLimit;
    if (parsed.content_length > most) return std::unexpected(TransportError::too_large(most));
  }
  BodyTarget target(streams ? sink : nullptr);
  if (auto body = read_body(session, parsed, received, target); !body) {
    return std::unexpected(body.error());
  }
  HostResponse response;
  response.headers = std::move(parsed.headers);
  response.status = parsed.status;
  if (streams) {
    response.delivered = parsed.content_length;
  } else {
    response.body = target.take_body();
  }
  return response;
}

Result run(const HostTlsConfig& config, const HostRequest& request, AttemptPace& pace,
           ByteSink* sink) {
  auto address = check_request(request, pace.limit());
  if (!address) return std::unexpected(address.error());
  auto session = Session::open(config, *address, Clock::now(), pace);
  if (!session) return std::unexpected(session.error());
  Result result = converse(*session, request, sink);
  if (!result) session->abort();
  return result;
}

}  // namespace host_http_exchange_detail

Result exchange(const HostTlsConfig& config, const HostRequest& request, AttemptPace& pace) {
  return host_http_exchange_detail::run(config, request, pace, nullptr);
}

Result exchange(const HostTlsConfig& config, const HostRequest& request,
                std::chrono::nanoseconds limit) {
  AttemptPace pace = AttemptPace::fixed(limit);
  return host_http_exchange_detail::run(config, request, pace, nullptr);
}

Result exchange_to_sink(const HostTlsConfig& config, const HostRequest& request, AttemptPace& pace,
                        ByteSink& sink) {
  return host_http_exchange_detail::run(config, request, pace, &sink);
}

Result exchange_to_sink(const HostTlsConfig& config, const HostRequest& request,
                        std::chrono::nanoseconds limit, ByteSink& sink) {
  AttemptPace pace = AttemptPace::fixed(limit);
  return host_http_exchange_detail::run(config, request, pace, &sink);
}

}  // namespace qm::host_http
