// HttpAgent: the blocking HTTPS client of the object-store transport, over
// libcurl. One exchange is one request and its whole answer on one easy
// handle, taken from the agent's idle handles so that connections to the
// store are kept and reused; the agent is safe to share between threads.
//
// What it promises, whatever the environment says:
//   - https only, the server's certificate checked against the system's
//     certificate store for the request's host name;
//   - no proxy (proxy variables are ignored), no redirect followed, no
//     signal used for time-outs, nothing printed (the authorization header
//     never reaches a log), no user agent, no "Expect: 100-continue";
//   - an answer of any status is a response, never an error;
//   - one time limit for the whole exchange: connection, request, answer
//     and body, kept by the exchange's AttemptPace as the bodies' bytes
//     move (sent or arrived, never the size an answer declares);
//   - no body above its limit is accepted (kObjectSizeLimit streamed, the
//     exchange's buffer_limit buffered, kErrorBodyLimit for a failure's):
//     a larger Content-Length is refused before the body is read, a longer
//     body as it arrives, so memory never holds more than the limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/objects/byte_stream.h"
#include "backup/objects/object_interface.h"
#include "backup/transport/s3_error.h"
#include "backup/transport/transport_limits.h"
#include "platform/enum_words.h"

namespace qm {

enum class HttpMethod : std::uint8_t { Get, Put, Head, Delete };

constexpr std::array<std::string_view, 4> enum_words(HttpMethod) {
  return {"GET", "PUT", "HEAD", "DELETE"};
}

// What only tests set: a certificate authority trusted beside the system's
// store, and CURLOPT_RESOLVE entries ("host:port:address") that send a
// test's host names to loopback. A release program never sets them.
struct HttpAgentSeams {
  std::filesystem::path ca_file;
  std::vector<std::string> resolve;
};

struct HttpExchange {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Written in this order, after any the client must add (the request line,
  // its Content-Length for a body).
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, read from its first byte: exactly `body_length` bytes are
  // sent; a reader that fails or ends early fails the exchange.
  ByteReader* body = nullptr;
  std::uint64_t body_length = 0;
  // Where the body of a 2xx answer goes, in pieces of at most 64 KiB,
  // instead of the response's buffer; other answers are buffered.
  ByteSink* sink = nullptr;
  // The most bytes of a buffered 2xx body; a buffered body of any other
  // status takes at most kErrorBodyLimit, a streamed one kObjectSizeLimit.
  std::uint64_t buffer_limit = kBufferedObjectLimit;
};

struct ExchangeFailure {
  TransportErrorKind kind = TransportErrorKind::Connection;
  std::uint64_t delivered = 0;  // bytes the sink took before the failure
};

using ExchangeOutcome = std::expected<ObjectStoreResponse, ExchangeFailure>;

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentSeams seams);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // One exchange, within the time `pace` gives it, told of every body byte
  // sent and received. Failures: that time passing "timeout"; a declared or
  // delivered body above its limit "response_too_large"; a body that
  // ended before its declared length "short_read"; a body whose stop
  // (ByteReader::stop) was set, checked at each of its pieces and while it
  // drains, "stream_interrupted"; anything else (refused connection,
  // certificate, a body reader or sink that failed) "connection". A 3xx is
  // handed back as a response.
  ExchangeOutcome exchange(const HttpExchange& request, AttemptPace& pace);

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void give_back(std::unique_ptr<Handle> handle);

  struct Idle;
  const HttpAgentSeams seams_;
  std::unique_ptr<Idle> idle_;
};

namespace http_head {

// One header line of an answer as it arrives ("Name: value\r\n"): the name
// trimmed and lower-cased, the value trimmed of blanks; none for a line
// without a colon or with an empty name.
std::optional<std::pair<std::string, std::string>> field(std::string_view line);

}  // namespace http_head

namespace transport {

// A new agent; `seams` as above (none by default).
std::shared_ptr<HttpAgent> build_http_agent(HttpAgentSeams seams = {});

}  // namespace transport
}  // namespace qm
