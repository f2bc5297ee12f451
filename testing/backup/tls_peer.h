// A scripted TLS server on loopback for the tests of our TLS clients (the
// object store over libcurl, the pinned host connections, the host
// exchange).
//
// It listens on 127.0.0.1 or ::1, port 0, serves each accepted connection on
// a thread of its own and answers the requests that arrive by the steps of a
// script, one step per request, in the order the requests begin: a
// connection is served request after request (keep-alive) until a step
// closes it. A step says how the request is taken (its head and
// Content-Length body, whatever arrives until the client goes quiet, the
// first k bytes, nothing at all, or no TLS handshake), what is sent back (all
// at once or a few bytes at a time with pauses), how long the connection is
// then held without reading, and how it ends (kept, close_notify, a bare
// close, a TCP reset).
//
// Every request taken is recorded and readable from any thread. Counts of
// the TCP connections and completed handshakes let a test prove that a
// client refused before connecting, or before sending a byte.
//
// Every wait of the server's threads also waits for the stop signal, so
// `stop()` (and the destructor) closes everything and returns promptly,
// whatever the script still holds. SIGPIPE is blocked on the server's
// threads only; a client under test gets no such help.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testing/backup/tls_certificates.h"

namespace qm::testing {

// A time that does not end while the peer runs.
inline constexpr std::chrono::milliseconds kPeerForever = std::chrono::milliseconds::max();

// How a connection ends after a step.
enum class PeerClose {
  keep,    // the next request on it is served by the next step
  notify,  // TLS close_notify, then a TCP close
  abrupt,  // a TCP close without close_notify: the client sees an unexpected end
  reset,   // a TCP reset (SO_LINGER 0)
  // FIN, then at once a close with the client's bytes unread, which the
  // kernel answers with a reset: a client still writing then gets EPIPE,
  // the error that raises SIGPIPE unless the write asks not to.
  shut_then_reset,
};

struct PeerStep {
  enum class Take {
    request,       // the head up to its blank line, then Content-Length body bytes
    until_quiet,   // whatever arrives until the client closes or sends nothing for `quiet`
    first_bytes,   // the first `first_bytes` bytes of the request
    nothing,       // nothing beyond what arrived first
    no_handshake,  // the first step of a connection only: TCP accepted, TLS never completed
  };
  Take take = Take::request;
  std::size_t first_bytes = 0;
  std::chrono::milliseconds quiet{300};

  std::string answer;                  // sent once the request is taken
  std::size_t piece = 0;               // 0: in one write; else this many bytes a write
  std::chrono::milliseconds pause{0};  // between two pieces
  std::chrono::milliseconds hold{0};   // then held open, unread, until the client goes
  PeerClose close = PeerClose::keep;

  // Answers `answer` and keeps the connection for the next request.
  static PeerStep reply(std::string answer);
  // Answers `answer`, then ends the connection.
  static PeerStep reply_and_close(std::string answer, PeerClose how = PeerClose::notify);
  // Sends only the first `sent` bytes of `answer`, then ends the connection.
  static PeerStep cut(std::string_view answer, std::size_t sent, PeerClose how = PeerClose::abrupt);
  // Takes the request and ends the connection without a byte of answer.
  static PeerStep close_before_answer(PeerClose how = PeerClose::abrupt);
  // Takes the request and never answers; the connection is held until the
  // client leaves, `hold` passes or the peer stops.
  static PeerStep stall(std::chrono::milliseconds hold = kPeerForever);
  // Sends `answer` `piece` bytes at a time with `pause` between pieces.
  static PeerStep trickle(std::string answer, std::size_t piece, std::chrono::milliseconds pause);
  // Accepts the TCP connection and never answers the client's hello.
  static PeerStep no_handshake(std::chrono::milliseconds hold = kPeerForever);
  // Reads `bytes` bytes of a request still being sent, then closes
  // (shut_then_reset).
  static PeerStep close_while_receiving(std::size_t bytes);
  // Records whatever arrives until the client stops, then answers `answer`
  // and closes (for requests with no usable framing, or huge ones).
  static PeerStep record_until_quiet(
      std::string answer = {}, std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
};

// "HTTP/1.1 <status> <reason>\r\nContent-Length: <body size>\r\n<extra
// headers>\r\n<body>", each extra header ending in "\r\n".
std::string http_response(int status, std::string_view body = {},
                          std::string_view extra_headers = {});

enum class PeerTlsVersions { tls12_to_13, tls12_only, tls13_only, tls11_only };
enum class PeerFamily { ipv4, ipv6 };

struct PeerOptions {
  PeerFamily family = PeerFamily::ipv4;
  // TLS 1.1 only lowers the server's security level to 0, the one level at
  // which OpenSSL 3 still speaks it.
  PeerTlsVersions versions = PeerTlsVersions::tls12_to_13;
};

struct PeerRequest {
  int connection = 0;     // the connection it came on, 1 for the first accepted
  std::string bytes;      // as taken
  bool complete = false;  // false when the client left before the step had taken it all
};

class ScriptedTlsPeer {
 public:
  // Listens at once and serves `script`; a request arriving once the script
  // is spent is taken, recorded and answered by closing (close_notify).
  explicit ScriptedTlsPeer(const TlsIdentity& identity, std::vector<PeerStep> script = {},
                           PeerOptions options = {});
  ~ScriptedTlsPeer();
  ScriptedTlsPeer(const ScriptedTlsPeer&) = delete;
  ScriptedTlsPeer& operator=(const ScriptedTlsPeer&) = delete;

  // Appends a step to the script (also while connections are served).
  void add(PeerStep step);

  std::uint16_t port() const { return port_; }
  // "127.0.0.1" or "::1".
  std::string host() const;
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const;

  // TCP connections that reached the peer: accepted, or waiting to be.
  int connections() const;
  // TLS handshakes completed.
  int handshakes() const;
  // The requests taken so far, in the order they were.
  std::vector<PeerRequest> requests() const;
  // Steps not yet used.
  std::size_t steps_left() const;
  // Waits until `count` requests are recorded or `limit` passes; answers
  // whether they were.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  // Closes the listener and every connection and joins the threads. The
  // destructor calls it; it may be called earlier, and more than once.
  void stop();

 private:
  void accept_loop();
  void serve(UniqueFd socket, int number);
  // The next step for a request that has begun to arrive.
  PeerStep next_step();
  // Takes the first step when it declines the handshake.
  bool take_no_handshake_step(PeerStep& step);
  void record(PeerRequest request);

  PeerOptions options_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::uint16_t port_ = 0;  // set by the listener's making, so declared before it
  UniqueFd listener_;
  UniqueFd stop_event_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::deque<PeerStep> script_;
  std::vector<PeerRequest> requests_;
  int connections_ = 0;
  int handshakes_ = 0;
  std::vector<std::thread> connection_threads_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace qm::testing
