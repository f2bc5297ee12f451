// One attempt of the paired-host exchange: connect, socket time-outs, TLS
// session, request written, head and body read, connection closed.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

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

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

TransportError timeout() { return TransportError::bare(TransportErrorKind::Timeout); }

// The socket time-out: the time left, at most 15 s, in whole milliseconds
// rounded up (15 s exactly once that is the smaller).
milliseconds socket_time_limit(Clock::duration left) {
  if (left >= kSocketTimeLimit) return kSocketTimeLimit;
  return std::chrono::ceil<milliseconds>(left);
}

// One TLS session over one TCP connection, both closed when it goes (the
// session first). Every read and write is classified the same way.
class Session {
 public:
  static std::expected<Session, TransportError> open(const HostTlsConfig& config,
                                                     const StoredAddress& address,
                                                     Clock::time_point deadline,
                                                     std::chrono::nanoseconds limit);

  bool past_deadline() const { return Clock::now() >= deadline_; }
  // A later deadline, and socket time-outs that let a read wait for it.
  void extend_deadline(std::chrono::nanoseconds extra) {
    deadline_ += std::chrono::duration_cast<Clock::duration>(extra);
    const Clock::duration left = deadline_ - Clock::now();
    // A failure leaves the shorter time-outs: the attempt may end early, never late.
    if (left > Clock::duration::zero()) (void)socket_.set_timeouts(socket_time_limit(left));
  }

  // Writes all of `bytes` in pieces of at most 64 KiB, the deadline checked
  // before each; the handshake runs inside the first.
  std::expected<void, TransportError> write(std::span<const std::uint8_t> bytes);
  // Reads at most `buffer.size()` bytes; 0 when the host has closed.
  std::expected<std::size_t, TransportError> read(std::span<std::uint8_t> buffer);

 private:
  Session(TcpConnection socket, std::unique_ptr<SSL, SslFree> ssl, Clock::time_point deadline)
      : socket_(std::move(socket)), ssl_(std::move(ssl)), deadline_(deadline) {}

  // A failure of the TLS stream: the verifier's refusal, a socket time-out,
  // or `step` failing for any other reason.
  TransportError classify(int result, int error_number, std::string_view step) const;

  TcpConnection socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  Clock::time_point deadline_;
};

std::expected<Session, TransportError> Session::open(const HostTlsConfig& config,
                                                     const StoredAddress& address,
                                                     Clock::time_point deadline,
                                                     std::chrono::nanoseconds limit) {
  sockaddr_storage target{};
  socklen_t length = address.to_sockaddr(target);
  auto socket = TcpConnection::connect(target, length,
                                       std::min<std::chrono::nanoseconds>(limit, kConnectLimit));
  if (!socket) return std::unexpected(TransportError::connection("connect_failed"));
  socket->set_no_delay();  // a failure only costs latency
  Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(timeout());
  if (!socket->set_timeouts(socket_time_limit(left))) {
    return std::unexpected(TransportError::connection("socket_options_failed"));
  }
  // No server name: the host is reached by IP literal, which is never sent
  // as one, and its pin alone decides.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(config.context()));
  BIO* bio = ssl ? tcp_socket::new_bio(socket->fd()) : nullptr;
  if (bio == nullptr) return std::unexpected(TransportError::connection("tls_session_failed"));
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_connect_state(ssl.get());
  // A close without close_notify reads as the end of the stream; the
  // Content-Length framing still tells a cut body from a whole one.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return Session(std::move(*socket), std::move(ssl), deadline);
}

TransportError Session::classify(int result, int error_number, std::string_view step) const {
  if (host_tls::refused_certificate(ssl_.get())) {
    return TransportError::bare(TransportErrorKind::CertificateNotPinned);
  }
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return timeout();  // the socket time-outs on a blocking socket
    case SSL_ERROR_SYSCALL:
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) return timeout();
      return TransportError::connection(step);
    default:
      return TransportError::connection(step);
  }
}

std::expected<void, TransportError> Session::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (past_deadline()) return std::unexpected(timeout());
    std::span<const std::uint8_t> piece = bytes.first(std::min(bytes.size(), kPiece));
    ERR_clear_error();
    std::size_t written = 0;
    int result = SSL_write_ex(ssl_.get(), piece.data(), piece.size(), &written);
    if (result != 1) return std::unexpected(classify(result, errno, "write_failed"));
    bytes = bytes.subspan(written);
  }
  return {};
}

std::expected<std::size_t, TransportError> Session::read(std::span<std::uint8_t> buffer) {
  ERR_clear_error();
  std::size_t got = 0;
  int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
  if (result == 1) return got;
  int error_number = errno;
  if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_ZERO_RETURN) return 0;
  return std::unexpected(classify(result, error_number, "read_failed"));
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
  std::vector<std::uint8_t> buffer(kPiece, 0);
  std::uint64_t sent = 0;
  for (;;) {
    if (session.past_deadline()) return std::unexpected(timeout());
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
    if (auto written = session.write(std::span(buffer).first(*got)); !written) return written;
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
      return session.write(body.bytes);
    }
    std::expected<void, TransportError> operator()(const HostRequestBody::Reopenable& body) const {
      return write_reopened(session, body);
    }
  };
  // The socket BIO is unbuffered: once written, nothing is left to flush.
  return std::visit(Body{session}, request.body.value);
}

// Reads the head 1 KiB at a time; answers it and everything received.
std::expected<std::pair<ResponseHead, std::string>, TransportError> read_response_head(
    Session& session) {
  std::string received;
  received.reserve(kHeadRead);
  for (;;) {
    if (session.past_deadline()) return std::unexpected(timeout());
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

// The time a body earns by the bytes that have arrived: each growth of what
// `growth` answers for the count so far moves the deadline on by as much, so
// a peer that stops sending earns nothing more.
class EarnedTime {
 public:
  explicit EarnedTime(const DeadlineGrowth* growth) : growth_(growth) {}

  void arrived(Session& session, std::uint64_t bytes) {
    if (growth_ == nullptr) return;
    const std::chrono::nanoseconds now = (*growth_)(bytes);
    if (now <= earned_) return;
    session.extend_deadline(now - earned_);
    earned_ = now;
  }

 private:
  const DeadlineGrowth* growth_;
  std::chrono::nanoseconds earned_{0};
};

// Exactly Content-Length bytes: those that came with the head, then reads of
// at most 64 KiB; nothing beyond the declared length is read.
std::expected<void, TransportError> read_body(Session& session, const ResponseHead& head,
                                              std::string_view received, BodyTarget& target,
                                              EarnedTime& earned) {
  std::string_view first = first_body_bytes(received, head);
  if (auto taken = target.take(bytes_of(first)); !taken) return taken;
  std::uint64_t arrived = first.size();
  earned.arrived(session, arrived);
  std::vector<std::uint8_t> buffer(kPiece, 0);
  while (arrived < head.content_length) {
    if (session.past_deadline()) return std::unexpected(timeout());
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, head.content_length - arrived));
    auto got = session.read(std::span(buffer).first(want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(TransportError::short_read(head.content_length, arrived));
    if (auto taken = target.take(std::span(buffer).first(*got)); !taken) return taken;
    arrived += *got;
    earned.arrived(session, arrived);
  }
  return {};
}

Result run(const HostTlsConfig& config, const HostRequest& request, std::chrono::nanoseconds limit,
           ByteSink* sink, const DeadlineGrowth& growth) {
  auto address = check_request(request, limit);
  if (!address) return std::unexpected(address.error());
  Clock::time_point deadline = Clock::now() + limit;
  auto session = Session::open(config, *address, deadline, limit);
  if (!session) return std::unexpected(session.error());
  if (auto written = write_request(*session, request); !written)
    return std::unexpected(written.error());
  auto head = read_response_head(*session);
  if (!head) return std::unexpected(head.error());
  auto& [parsed, received] = *head;
  const bool success = parsed.status >= 200 && parsed.status <= 299;
  EarnedTime earned(success && growth ? &growth : nullptr);
  bool streams = sink != nullptr && success;
  if (!streams) {
    const std::uint64_t most = success ? request.buffer_limit : kErrorBodyLimit;
    if (parsed.content_length > most) return std::unexpected(TransportError::too_large(most));
  }
  BodyTarget target(streams ? sink : nullptr);
  if (auto body = read_body(*session, parsed, received, target, earned); !body) {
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

}  // namespace host_http_exchange_detail

Result exchange(const HostTlsConfig& config, const HostRequest& request,
                std::chrono::nanoseconds limit, const DeadlineGrowth& growth) {
  return host_http_exchange_detail::run(config, request, limit, nullptr, growth);
}

Result exchange_to_sink(const HostTlsConfig& config, const HostRequest& request,
                        std::chrono::nanoseconds limit, ByteSink& sink,
                        const DeadlineGrowth& growth) {
  return host_http_exchange_detail::run(config, request, limit, &sink, growth);
}

}  // namespace qm::host_http
