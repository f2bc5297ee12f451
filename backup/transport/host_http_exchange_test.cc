// The paired-host exchange against a scripted TLS peer on loopback: the
// request as written, the refusals before any connection, bodies in both
// directions, and every way an answer can go wrong ending in its failure.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "backup/transport/host_http.h"
#include "testing/backup/host_peer.h"
#include "testing/backup/pacing_relay.h"
#include "testing/backup/streams.h"

namespace qm::host_http::host_http_exchange_test {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::CertificateKit;
using testing::http_response;
using testing::PeerClose;
using testing::PeerFamily;
using testing::PeerStep;
using testing::ScriptedTlsPeer;
using testing::TestSource;

// The identity most peers here serve, and the one pinned_config pins. It comes from the shared
// kit, so a peer and the configuration built separately from it still agree.
const testing::TlsIdentity& leaf() { return CertificateKit::shared().leaf(); }

// Built on the first call and kept for the rest of the program, so the returned reference stays
// good after each test ends. Tests that need another pin build their own configuration instead.
const HostTlsConfig& pinned_config() {
  static const auto config = testing::pinned_to(leaf());
  return *config;
}

// "(none)" keeps an absent body apart from a buffered empty one: a streamed success reads "200
// (none)", an empty buffered answer "200 ".
std::string text_of(const std::optional<std::vector<std::uint8_t>>& body) {
  return body ? std::string(body->begin(), body->end()) : "(none)";
}

// Folds status and body into one string, such as "200 a", so that a mismatch in an expectation
// prints the transport error instead of only "false".
std::string outcome(const Result& result) {
  if (!result) return result.error().debug();
  return std::to_string(result->status) + " " + text_of(result->body);
}

// A reader of `source` behind an opener that counts its calls.
struct Reopener {
  std::string bytes;
  int opened = 0;
  // The opener captures `this`, so the Reopener must stay where it is and outlive the exchange.
  // `declared` is taken separately from the bytes, since it is the length the head announces.
  HostRequestBody body(std::uint64_t declared) {
    return {
        HostRequestBody::Reopenable{declared, [this]() -> IoResult<std::unique_ptr<ByteReader>> {
                                      // Counted when the opener runs, not when the body is
                                      // described, so a request that is never sent leaves it at 0.
                                      ++opened;
                                      auto reader = std::make_unique<TestSource>(bytes);
                                      // Reads far shorter than the 64 KiB that write_reopened asks
                                      // for: it has to advance by what each read gave, not by what
                                      // it wanted, or the body would come out with gaps.
                                      reader->in_pieces_of(10'000);
                                      return reader;
                                    }}};
  }
};

// The peer answers with its steps in order, so the three exchanges below must run in the order a,
// b, c. Running them over IPv6 as well covers the bracketed form of the address in the Host line.
TEST(HostHttpExchange, WritesEachBodyKindExactlyOnBothFamilies) {
  // More than three 64 KiB buffers (3 x 65,536 = 196,608), so the one buffer in write_reopened is
  // filled again and again, and stale bytes in it would show in the comparison.
  const std::string big = TestSource::generated_text(200'000);
  for (PeerFamily family : {PeerFamily::ipv4, PeerFamily::ipv6}) {
    ScriptedTlsPeer peer(leaf(),
                         {PeerStep::reply_and_close(http_response(200, "a")),
                          PeerStep::reply_and_close(http_response(200, "b")),
                          PeerStep::reply_and_close(http_response(200, "c"))},
                         {.family = family});
    const std::string host = peer.address();

    HostRequest empty = testing::host_get(peer, "/backup/objects/a-b_c.d~e");
    Result got = exchange(pinned_config(), empty, 10s);
    EXPECT_EQ(outcome(got), "200 a");

    const std::string hello = "hello";
    HostRequest bytes = testing::host_get(peer, "/backup/put");
    bytes.method = HostMethod::Post;
    // Bytes is only a span, so `hello` has to live until the exchange returns.
    bytes.body = {HostRequestBody::Bytes{testing::byte_span(hello)}};
    // Four of these six lines name headers the transport writes itself, in varied letter case, so
    // the match has to ignore case. None of "elsewhere", "99", "keep-alive" and "forged" may reach
    // the peer; the other two lines go out in this order with their names spelt as given.
    bytes.headers = {{"content-type", "application/octet-stream"},
                     {"HOST", "elsewhere"},
                     {"Content-Length", "99"},
                     {"connection", "keep-alive"},
                     {"AUTHORIZATION", "forged"},
                     {"X-Quillmark-Run", "run-1"}};
    bytes.authorization = "Quillmark1-HMAC-SHA256 sig";
    got = exchange(pinned_config(), bytes, 10s);
    EXPECT_EQ(outcome(got), "200 b");

    Reopener reopener{big};
    HostRequest reopened = testing::host_get(peer, "/backup/stream");
    reopened.method = HostMethod::Post;
    reopened.body = reopener.body(big.size());
    got = exchange(pinned_config(), reopened, 10s);
    EXPECT_EQ(outcome(got), "200 c");
    // One exchange opens the body once; the length is declared, so nothing needs a first pass to
    // measure it.
    EXPECT_EQ(reopener.opened, 1);

    std::vector<testing::PeerRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The whole request is compared, which fixes the order of the head too: Host, Connection,
    // Content-Length, the caller's lines, then Authorization last, present although its value is
    // empty.
    EXPECT_EQ(requests[0].bytes, "GET /backup/objects/a-b_c.d~e HTTP/1.1\r\nHost: " + host +
                                     "\r\nConnection: close\r\nContent-Length: 0\r\n"
                                     "Authorization: \r\n\r\n");
    // Content-Length is 5, the size of "hello", and not the caller's 99.
    EXPECT_EQ(requests[1].bytes, "POST /backup/put HTTP/1.1\r\nHost: " + host +
                                     "\r\nConnection: close\r\nContent-Length: 5\r\n"
                                     "content-type: application/octet-stream\r\n"
                                     "X-Quillmark-Run: run-1\r\n"
                                     "Authorization: Quillmark1-HMAC-SHA256 sig\r\n\r\nhello");
    EXPECT_EQ(requests[2].bytes, "POST /backup/stream HTTP/1.1\r\nHost: " + host +
                                     "\r\nConnection: close\r\nContent-Length: 200000\r\n"
                                     "Authorization: \r\n\r\n" +
                                     big);
    // One fresh connection per request.
    EXPECT_EQ(requests[2].connection, 3);
  }
}

TEST(HostHttpExchange, TheSchemePrefixAndTheBareAddressWriteTheSameRequest) {
  ScriptedTlsPeer peer(leaf(), {PeerStep::reply_and_close(http_response(200)),
                                PeerStep::reply_and_close(http_response(200))});
  HostRequest prefixed = testing::host_get(peer);
  HostRequest bare = prefixed;
  bare.endpoint = peer.address();
  Result first = exchange(pinned_config(), prefixed, 10s);
  Result second = exchange(pinned_config(), bare, 10s);
  ASSERT_TRUE(first && second);
  std::vector<testing::PeerRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes, requests[1].bytes);
  // Equal requests alone would not show what both contain. The line breaks on either side pin the
  // whole Host line: the address without its scheme.
  EXPECT_NE(requests[0].bytes.find("\r\nHost: " + peer.address() + "\r\n"), std::string::npos);
}

TEST(HostHttpExchange, RefusesBeforeAnyConnection) {
  // A real listener without a scripted step: if a refused request did connect, the connection
  // would be counted rather than fail unnoticed.
  ScriptedTlsPeer peer(leaf());
  const std::string port = std::to_string(peer.port());
  // Each case changes one thing in a request that is otherwise good, so the expected error can be
  // put down to that change.
  struct Case {
    const char* name;
    std::function<void(HostRequest&)> change;
    std::chrono::nanoseconds limit;
    TransportError expected;
  };
  // The inner lambda copies the string, because the helper's parameter is gone by the time the
  // loop calls it.
  const auto path = [](std::string p) { return [p](HostRequest& r) { r.path = p; }; };
  const auto endpoint = [](std::string e) { return [e](HostRequest& r) { r.endpoint = e; }; };
  // The refusal texts are spelt out here rather than taken from the header's constants, so
  // rewording a constant shows up as a failure.
  const auto not_safe = TransportError::endpoint_invalid("the request path is not URL-safe");
  const auto not_literal =
      TransportError::endpoint_invalid("a paired host address must be an IP literal and a port");
  const auto unsupported = TransportError::bare(TransportErrorKind::MethodUnsupported);
  const auto breaks_head = TransportError::endpoint_invalid(
      "a header line holds a line break or another control character");
  // A path that is already percent-encoded is refused like a raw space, since "%" is not an
  // accepted character. "localhost" is refused although it would name this machine, because only
  // IP literals are taken. The zero limit leaves the request untouched and must fail as a time-out
  // before connecting. The authorization with a NUL passes its length, 3; without it the string
  // would end at the NUL and hold only "a".
  const Case cases[] = {
      {"HEAD", [](HostRequest& r) { r.method = HostMethod::Head; }, 10s, unsupported},
      {"PUT", [](HostRequest& r) { r.method = HostMethod::Put; }, 10s, unsupported},
      {"DELETE", [](HostRequest& r) { r.method = HostMethod::Delete; }, 10s, unsupported},
      {"a query", [](HostRequest& r) { r.query = {{"list-type", "2"}}; }, 10s,
       TransportError::endpoint_invalid("this transport signs no query parameters")},
      {"a space", path("/backup/a b"), 10s, not_safe},
      {"a percent", path("/backup/a%20b"), 10s, not_safe},
      {"a question mark", path("/backup/a?b"), 10s, not_safe},
      {"a byte above 127", path("/backup/caf\xc3\xa9"), 10s, not_safe},
      {"a host name", endpoint("https://localhost:" + port), 10s, not_literal},
      {"no port", endpoint("https://127.0.0.1"), 10s, not_literal},
      {"http", endpoint("http://127.0.0.1:" + port), 10s, not_literal},
      {"the scheme in upper case", endpoint("HTTPS://127.0.0.1:" + port), 10s, not_literal},
      {"a zero limit", [](HostRequest&) {}, 0s, TransportError::bare(TransportErrorKind::Timeout)},
      {"a line break in a header value",
       [](HostRequest& r) { r.headers = {{"x-quillmark-run", "run\r\nX-Injected: 1"}}; }, 10s,
       breaks_head},
      {"a line feed in a header name", [](HostRequest& r) { r.headers = {{"x-a\nb", "v"}}; }, 10s,
       breaks_head},
      {"a NUL in the authorization",
       [](HostRequest& r) { r.authorization = std::string("a\0b", 3); }, 10s, breaks_head},
  };
  // A fresh request each time, so that one case's change does not carry into the next.
  for (const Case& c : cases) {
    HostRequest request = testing::host_get(peer);
    c.change(request);
    Result result = exchange(pinned_config(), request, c.limit);
    // Stops here if the exchange succeeded, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().debug();
    // The count runs over all cases so far, as they share one peer; it stays 0 because run checks
    // the request before it opens a session.
    EXPECT_EQ(peer.connections(), 0) << c.name;
  }
}

TEST(HostHttpExchange, AReopenableBodyOfTheWrongLengthOrUnreadableFails) {
  ScriptedTlsPeer peer(leaf());
  // Longer than one 64 KiB buffer, so a wrong length comes to light only after an earlier piece
  // has been written.
  const std::string body = TestSource::generated_text(70'000);
  struct Case {
    const char* name;
    // With 69,999 declared, the extra one-byte read after the last declared byte finds one more:
    // long. With 70,001, one byte is still wanted after 70,000 and the read gives 0: short. The
    // head, with the declared length, has been written by then, so the failed exchange drops its
    // connection.
    std::uint64_t declared;
    bool opens;
    std::string_view expected;
  } cases[] = {
      {"one byte long", 69'999, true, "request_body_long"},
      {"one byte short", 70'001, true, "request_body_short"},
      {"cannot open", 70'000, false, "request_body_unreadable"},
  };
  for (const Case& c : cases) {
    HostRequest request = testing::host_get(peer, "/backup/put");
    request.method = HostMethod::Post;
    request.body = {
        HostRequestBody::Reopenable{c.declared, [&]() -> IoResult<std::unique_ptr<ByteReader>> {
                                      // The opener's own error is not passed on: whatever the
                                      // cause, the caller sees request_body_unreadable.
                                      if (!c.opens)
                                        return std::unexpected(IoError::from_errno(ENOENT));
                                      return std::make_unique<TestSource>(body);
                                    }}};
    Result result = exchange(pinned_config(), request, 10s);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), TransportError::connection(c.expected)) << c.name;
  }
}

TEST(HostHttpExchange, ABodyCutShortIsAShortReadWhicheverWayThePeerCloses) {
  // 100 bytes declared and 10 sent, hence short_read(100, 10) below.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  for (PeerClose how : {PeerClose::notify, PeerClose::abrupt}) {
    ScriptedTlsPeer peer(leaf(), {PeerStep::reply_and_close(answer, how)});
    Result result = exchange(pinned_config(), testing::host_get(peer), 10s);
    ASSERT_FALSE(result);
    // The session treats an end without close_notify as an ordinary end, so both ways of closing
    // reach read_body as a read of 0 bytes, and only the declared length tells that the body was
    // cut.
    EXPECT_EQ(result.error(), TransportError::short_read(100, 10));
  }
}

TEST(HostHttpExchange, BytesAfterTheDeclaredLengthAreNeverRead) {
  // The peer sends more than it declared and keeps the connection open: an
  // exchange that read on would wait for the time limit.
  PeerStep step = PeerStep::reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcSURPLUS");
  step.hold = testing::kPeerForever;
  ScriptedTlsPeer peer(leaf(), {step});
  auto start = steady_clock::now();
  Result result = exchange(pinned_config(), testing::host_get(peer), 20s);
  // The surplus may well arrive in the same read as the head, so first_body_bytes has to cut it
  // off after three bytes.
  EXPECT_EQ(outcome(result), "200 abc");
  // Ten seconds is below both the 15 s of silence and the 20 s limit, so an exchange that ended
  // only by waiting could not pass.
  EXPECT_LT(steady_clock::now() - start, 10s);
}

// Records the size of every write it takes.
class PieceSink final : public ByteWriter {
 public:
  // Takes every write whole, so the recorded sizes are the pieces as the exchange handed them
  // over, not remainders of partial writes.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    pieces.push_back(bytes.size());
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }
  IoResult<void> flush() override { return {}; }
  std::vector<std::size_t> pieces;
  std::string text;
};

TEST(HostHttpExchange, AStreamedSuccessReachesTheSinkPieceByPiece) {
  const std::string body = TestSource::generated_text(200'000);
  ScriptedTlsPeer peer(leaf(), {PeerStep::reply_and_close(http_response(200, body))});
  PieceSink sink;
  Result result = exchange_to_sink(pinned_config(), testing::host_get(peer), 10s, sink);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->status, 200);
  // None rather than empty: a streamed success has no buffered body at all.
  EXPECT_FALSE(result->body.has_value());
  EXPECT_EQ(result->delivered, 200'000u);
  EXPECT_EQ(sink.text, body);
  // No piece exceeds 65,536 bytes, and three of those hold only 196,608 of the 200,000, so at
  // least four are needed. There may be more, since a read can return less than was asked for.
  EXPECT_GE(sink.pieces.size(), 4u);
  for (std::size_t piece : sink.pieces) EXPECT_LE(piece, 65'536u);
}

TEST(HostHttpExchange, ARefusingSinkFailsAndAFailureStatusLeavesTheSinkUntouched) {
  ScriptedTlsPeer peer(leaf(),
                       {PeerStep::reply_and_close(http_response(200, std::string(5'000, 'x'))),
                        PeerStep::reply_and_close(http_response(404, "no such object"))});
  testing::TestSink refusing;
  // The limit lies inside the 5,000-byte body, so the sink fails part way. Its ENOSPC is not
  // passed on; the exchange reports sink_write_failed.
  refusing.failing_after(1'000, IoError::from_errno(ENOSPC));
  Result refused = exchange_to_sink(pinned_config(), testing::host_get(peer), 10s, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TransportError::connection("sink_write_failed"));

  PieceSink untouched;
  Result missing = exchange_to_sink(pinned_config(), testing::host_get(peer), 10s, untouched);
  // A sink was given, but the status is outside 200 to 299, so the body is buffered and the caller
  // can still read the host's message.
  EXPECT_EQ(outcome(missing), "404 no such object");
  EXPECT_EQ(missing->delivered, 0u);
  // Checks that write was not called at all, which empty text alone would not show.
  EXPECT_TRUE(untouched.pieces.empty());
}

TEST(HostHttpExchange, APeerClosingDuringALargeRequestIsAConnectionFailure) {
  // Without MSG_NOSIGNAL the write after the reset would raise SIGPIPE and
  // end this test program.
  ScriptedTlsPeer peer(leaf(), {PeerStep::close_while_receiving(1'000)});
  // 32 MiB, meant to be far more than the sockets on both sides can hold, so the client is still
  // writing when the peer closes.
  const std::string large(32 << 20, 'x');
  HostRequest request = testing::host_get(peer, "/backup/put");
  request.method = HostMethod::Post;
  request.body = {HostRequestBody::Bytes{testing::byte_span(large)}};
  Result result = exchange(pinned_config(), request, 20s);
  ASSERT_FALSE(result);
  // The failure belongs to the write: the exchange returns from write_request and does not go on
  // to look for an answer, which would have given closed_before_response.
  EXPECT_EQ(result.error(), TransportError::connection("write_failed"));
}

TEST(HostHttpExchange, SlowOrSilentPeersEndInATimeoutWithinTheLimitAndOneSocketTimeOut) {
  PeerStep never_reading;
  // With nothing taken and the connection held open, the buffers fill and the client's write can
  // make no progress.
  never_reading.take = PeerStep::Take::nothing;
  never_reading.hold = testing::kPeerForever;
  // 64 MiB, so that the request cannot simply vanish into the socket buffers and count as written.
  const std::string large(64 << 20, 'x');
  struct Case {
    const char* name;
    PeerStep step;
    std::size_t body = 0;  // bytes of a POST body; none for a GET
  } cases[] = {
      {"trickling one byte a second", PeerStep::trickle(http_response(200, "0123456789"), 1, 1s)},
      {"never answering", PeerStep::stall()},
      {"never completing the handshake", PeerStep::no_handshake()},
      {"never reading a large request", never_reading, large.size()},
  };
  // Much shorter than the trickled answer, whose ten body bytes alone need about ten seconds at
  // one a second. Those bytes keep coming, so silence would not end that case; the deadline has
  // to.
  const auto limit = 1500ms;
  for (const Case& c : cases) {
    ScriptedTlsPeer peer(leaf(), {c.step});
    HostRequest request = testing::host_get(peer);
    if (c.body > 0) {
      request.method = HostMethod::Post;
      // A view into `large`, which outlives the loop. The cases without a body keep the GET and
      // its Content-Length of 0.
      request.body = {HostRequestBody::Bytes{testing::byte_span(large).first(c.body)}};
    }
    auto start = steady_clock::now();
    Result result = exchange(pinned_config(), request, limit);
    auto took = steady_clock::now() - start;
    ASSERT_FALSE(result) << c.name;
    // The waits end in different calls: an unfinished handshake or an unread request inside
    // SSL_write_ex, a missing answer inside SSL_read_ex. classify has to turn them all into the
    // same time-out.
    EXPECT_EQ(result.error(), TransportError::bare(TransportErrorKind::Timeout)) << c.name;
    // The socket time-out is the time left when it is set: at most the limit.
    EXPECT_LT(took, limit + limit + 500ms) << c.name;
  }
}

// A host whose bytes come through a slow line, but steadily, well within
// each wait: a TLS record, and the handshake, are read byte after byte
// inside one OpenSSL call. The deadline still holds inside them. At 512 B/s
// the handshake's first flight takes seconds, so a 1 s limit ends it
// unfinished; at 2 KiB/s the handshake is done in under a second and the
// answer's first 16 KiB record would take eight, so a 2.5 s limit ends
// inside that record. What the line carried before the client left shows
// which: no connection outlives its limit by the time a whole record or
// handshake would take.
TEST(HostHttpExchange, AHostDrippingInsideARecordOrTheHandshakeEndsAtTheDeadline) {
  struct Case {
    const char* name;
    std::uint64_t rate;  // bytes a second from the host
    std::chrono::milliseconds limit;
    int handshakes;  // completed, as the host counts them
  } cases[] = {
      {"inside the handshake", 512, 1'000ms, 0},
      {"inside a record", 2'048, 2'500ms, 1},
  };
  // 16,384 bytes, the most plaintext one TLS record carries; the 64 KiB answer is long enough to
  // fill such records.
  constexpr std::uint64_t kRecord = 16 * 1'024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTlsPeer peer(leaf(),
                         {PeerStep::reply(http_response(200, std::string(64 * 1'024, 'x')))});
    testing::PacingRelay relay(peer.port(), {.up = 0, .down = c.rate});
    HostRequest request = testing::host_get(peer);
    // The client connects to the relay's address instead of the peer's. The certificate is still
    // accepted, because the pin alone decides and the address plays no part.
    request.endpoint = "https://" + relay.address();
    const Result result = exchange(pinned_config(), request, c.limit);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TransportError::bare(TransportErrorKind::Timeout));
    // Shows where the deadline struck: 0 means the handshake was still under way, 1 that it was
    // done and the answer was being read.
    EXPECT_EQ(peer.handshakes(), c.handshakes);
    const auto carried = relay.carried();
    ASSERT_EQ(carried.size(), 1u);
    // At these rates about 512 bytes (512 B/s for 1 s) and 5,120 bytes (2,048 B/s for 2.5 s) cross
    // within the limits. A client that sat out the whole record would have let more than 16,384
    // through.
    EXPECT_LT(carried[0].down, kRecord);
  }
}

// A host that takes a whole body and never answers: the answer is awaited
// one attempt limit from when the body crossed, not for the minute a MiB
// it earned on the line, nor until fifteen seconds of silence end it
// (about 15.5 s in). A few seconds above the limit leave room for the
// body's crossing on a loaded machine.
TEST(HostHttpExchange, AnUnansweredBodyWaitsOneAttemptLimitFromItsLastByte) {
  TransportLimits limits = paired_host_limits();
  // Short, so that the wait for an answer stands clear of both the time the body earns and the 15
  // s of silence.
  limits.attempt = 500ms;
  const std::string body(1 << 20, 'b');
  ScriptedTlsPeer peer(leaf(), {PeerStep::stall()});
  HostRequest request = testing::host_get(peer);
  request.method = HostMethod::Post;
  request.body = {HostRequestBody::Bytes{testing::byte_span(body)}};
  AttemptPace pace(limits, limits.attempt);
  const auto start = steady_clock::now();
  // Once the body is written, the session reports request_sent to the pace at the first look that
  // finds nothing unacknowledged. While bytes are still queued, waits are cut to 250 ms so that
  // this moment is noticed soon.
  const Result result = exchange(pinned_config(), request, pace);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransportError::bare(TransportErrorKind::Timeout));
  ASSERT_EQ(peer.requests().size(), 1u);
  // The host has the full body, so the time-out came from waiting for the answer and not from
  // sending.
  EXPECT_TRUE(peer.requests()[0].complete);
  EXPECT_GE(took, limits.attempt);
  // 5.5 s in all, well under the 15 s at which silence would have ended the attempt.
  EXPECT_LT(took, limits.attempt + 5s);
}

TEST(HostHttpExchange, AnotherPinOrALeafWithAnIntermediateIsRefusedBeforeARequestByte) {
  const CertificateKit& kit = CertificateKit::shared();
  struct Case {
    const char* name;
    // References to identities the shared kit owns, so the table copies no keys or certificates.
    const testing::TlsIdentity& served;
    const testing::TlsIdentity& pinned;
  } cases[] = {
      {"another pin", kit.leaf(), kit.second_self_signed()},
      {"the pinned leaf with its intermediate", kit.chained_leaf(), kit.chained_leaf()},
  };
  for (const Case& c : cases) {
    ScriptedTlsPeer peer(c.served, {PeerStep::reply_and_close(http_response(200))});
    auto config = testing::pinned_to(c.pinned);
    Result result = exchange(*config, testing::host_get(peer), 10s);
    ASSERT_FALSE(result) << c.name;
    // The handshake fails inside the first write, so this would look like write_failed if classify
    // did not ask about a refused certificate before anything else.
    EXPECT_EQ(result.error(), TransportError::bare(TransportErrorKind::CertificateNotPinned))
        << c.name;
    EXPECT_EQ(peer.handshakes(), 0) << c.name;
    // The head goes out in the same SSL_write_ex call that runs the handshake, and only after it,
    // so a refused certificate keeps even the request line from the host.
    EXPECT_TRUE(peer.requests().empty()) << c.name;
  }
}

TEST(HostHttpExchange, ANoListenerIsAConnectFailure) {
  // A port just released: nothing listens there.
  std::uint16_t port = 0;
  {
    // Lives only in this block: the peer is destroyed at its end, which frees the port while its
    // number is kept.
    ScriptedTlsPeer gone(leaf());
    port = gone.port();
  }
  // Filled in by hand because there is no peer left to describe. The defaults supply the rest: a
  // GET with an empty body.
  HostRequest request;
  request.endpoint = "127.0.0.1:" + std::to_string(port);
  request.path = "/backup/ping";
  Result result = exchange(pinned_config(), request, 5s);
  ASSERT_FALSE(result);
  // Session::open reports any failed connect under this one name. The wait for it is the smaller
  // of the attempt's 5 s and the 10 s connect limit.
  EXPECT_EQ(result.error(), TransportError::connection("connect_failed"));
}

}  // namespace qm::host_http::host_http_exchange_test
