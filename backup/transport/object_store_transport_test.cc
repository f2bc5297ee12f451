// The object-store transport's requests: endpoints, limits, the attempt
// loop and its events, the buffered answer's checks and the object members,
// against the scripted TLS peer on loopback.
#include "backup/transport/object_store_transport.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <regex>

#include "backup/objects/errors/destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/streams.h"
#include "testing/backup/transport_conformance.h"

namespace qm::backup::object_store_transport_test {

using namespace std::chrono_literals;
using qm::testing::CertificateKit;
using qm::testing::http_response;
using qm::testing::key_of;
using qm::testing::PeerStep;
using qm::testing::PeerStore;
using qm::testing::PeerStoreOptions;
using qm::testing::reason_of;

// The names of a log line's fields, in order.
std::string field_names(const std::string& line) {
  // Group 1 holds the name without the blank before it or the equals sign after it. A name must
  // follow the line's start or a blank, so the level and the target of a log line give none: in "
  // INFO quillmark.bundle_lifecycle: op=" only "op" is followed by "=". A blank inside a quoted
  // value would count too, if such a word and "=" followed it.
  static const std::regex name(R"((?:^| )([a-z_]+)=)");
  std::string names;
  // A default-constructed iterator is the end mark. The matches point into `line`, so each name is
  // copied out with str() while the line is alive.
  for (auto it = std::sregex_iterator(line.begin(), line.end(), name); it != std::sregex_iterator();
       ++it) {
    // The blank goes before every name but the first, so the result has no stray blank at either
    // end and can be compared whole.
    if (!names.empty()) names += ' ';
    names += (*it)[1].str();
  }
  return names;
}

// Limits short enough that a time-out costs a fraction of a second.
TransportLimits short_limits(std::chrono::milliseconds attempt, std::chrono::milliseconds overall) {
  TransportLimits limits;
  limits.attempt = attempt;
  limits.overall = overall;
  // With pauses that double, the two between three attempts take 10 ms and 20 ms, little beside
  // the limits the tests choose. Limits not set here keep their defaults.
  limits.backoff_base = 10ms;
  return limits;
}

// The peer's options with short limits whose pauses are slept.
PeerStoreOptions timed(TransportLimits limits) {
  PeerStoreOptions options;
  options.limits = limits;
  // A slept pause uses up real time, so it counts against the overall limit when the transport
  // runs on a real clock.
  options.sleep = true;
  return options;
}
PeerStoreOptions addressed(ObjectStoreAddressing addressing) {
  PeerStoreOptions options;
  options.addressing = addressing;
  return options;
}
PeerStoreOptions presenting(const qm::testing::TlsIdentity* identity) {
  // Two seconds an attempt and five for the whole call bound the wait if a handshake hangs rather
  // than fails.
  PeerStoreOptions options = timed(short_limits(2s, 5s));
  options.identity = identity;
  return options;
}

// Each endpoint is checked twice: by the parser alone and through create(), which folds every
// rejection except the insecure scheme into "not a bare host".
TEST(ObjectStoreEndpointTest, EndpointsAndLocationsAreCheckedInOrder) {
  struct Case {
    std::string_view endpoint;
    std::string_view base_url;  // "" when refused
    std::string_view refusal;   // of the transport
  };
  const Case cases[] = {
      {"http://h", "", "destination endpoint is not https"},
      {"https://h/x", "", "destination endpoint is not a bare host"},
      {"ftp://h", "", "destination endpoint is not a bare host"},
      {"HTTPS://h", "", "destination endpoint is not a bare host"},
      {"", "", "destination endpoint is not a bare host"},
      {"https://", "", "destination endpoint is not a bare host"},
      {"h:9000", "https://h:9000", ""},
      {"https://h", "https://h", ""},
      {"Store Host", "https://Store Host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto base = transport::endpoint_base_url(c.endpoint);
    // No accepted endpoint yields an empty base URL, so an empty text can stand for a rejection
    // here.
    EXPECT_EQ(base.value_or(""), c.base_url);
    // Path addressing matters: virtual-hosted addressing would refuse the one-letter bucket "b"
    // before the endpoint was looked at, and the table would no longer test endpoints.
    auto made = ObjectStoreTransport::create(
        "d", {"b", "r", std::string(c.endpoint), ObjectStoreAddressing::Path},
        qm::testing::test_access_key(), transport::build_http_agent());
    EXPECT_EQ(made ? "" : reason_of(made), c.refusal);
  }
  // The parser's own texts and kinds are finer than the transport's refusals, so they are checked
  // apart from the table.
  EXPECT_EQ(transport::endpoint_base_url("").error().text, "endpoint host is empty");
  EXPECT_EQ(transport::endpoint_base_url("http://h").error().kind,
            EndpointRejected::Kind::Insecure);
  EXPECT_EQ(transport::endpoint_base_url("ftp://h").error().text,
            "endpoint carries an unsupported scheme");
  EXPECT_EQ(transport::endpoint_base_url("h/x").error().text, "endpoint must be a bare host");
  EXPECT_EQ(transport::strip_https("https://h"), "h");
  EXPECT_EQ(transport::strip_https("http://h"), "http://h");

  struct Location {
    ObjectStoreLocation location;
    std::string_view outcome;  // the base URL, or the refusal
  };
  using enum ObjectStoreAddressing;
  const Location locations[] = {
      {{"My.Bucket", "r", "h", VirtualHosted},
       "bucket name is not DNS-safe; use path-style addressing"},
      {{"My.Bucket", "r", "h", Path}, "https://h"},
      {{"bkt", "r", "https://h:9000", VirtualHosted}, "https://bkt.h:9000"},
      {{"bkt", "r", "h", VirtualHosted}, "https://bkt.h"},
      {{"b", "r", "h", VirtualHosted}, "bucket name is not DNS-safe; use path-style addressing"},
      {{"", "", "http://h", Path}, "bucket name is empty"},
      {{"b", "", "http://h", Path}, "region is empty"},
      {{"bkt", "r", "http://h", VirtualHosted}, "destination endpoint is not https"},
      {{"bkt", "r", "https://h/x", VirtualHosted}, "destination endpoint is not a bare host"},
      // Texts that reach a request's head carry no line break.
      {{"b\r\nx", "r", "h", Path}, "bucket name holds a line break or another control character"},
      {{"b", "us-east-1\r\nX-Injected: 1", "h", Path},
       "region holds a line break or another control character"},
      {{"bkt", "r", "h\nX-Injected: 1", VirtualHosted},
       "destination endpoint holds a line break or another control character"},
  };
  for (const auto& [location, outcome] : locations) {
    SCOPED_TRACE(location.bucket + " " + location.endpoint);
    auto made = ObjectStoreTransport::create("d", location, qm::testing::test_access_key(),
                                             transport::build_http_agent());
    EXPECT_EQ(made ? made->base_url() : reason_of(made), outcome);
  }
}

// The check is called directly, with no peer. Its outcome is written as the status number when the
// answer passes and as the reason word when it does not.
TEST(ObjectStoreResponseTest, BufferedAnswersAreCheckedBeforeTheyAreUsed) {
  struct Case {
    std::string_view what;
    HttpMethod method;
    std::uint16_t status;
    std::string_view content_length;  // "" for none
    std::size_t body;
    std::string_view outcome;
  };
  // The limit is 2147483648 bytes, and only more than that is too large: a declared 2147483648
  // passes the size check and then fails as short, because the body is empty. "+4" reads as 4 and
  // matches its 4 bytes. "4x" comes with 3 bytes, so taking it for 4 would give "short_read"; the
  // expected 404 shows that it is ignored.
  const Case cases[] = {
      {"a redirect", HttpMethod::Get, 301, "0", 0, "redirect_refused"},
      {"a redirect to a head", HttpMethod::Head, 307, "", 0, "redirect_refused"},
      {"too large declared", HttpMethod::Get, 200, "2147483649", 0, "response_too_large"},
      {"the limit itself", HttpMethod::Get, 200, "2147483648", 0, "short_read"},
      {"shorter than declared", HttpMethod::Get, 200, "100", 10, "short_read"},
      {"a head declares anything", HttpMethod::Head, 200, "2147483649", 0, "200"},
      {"a plus sign", HttpMethod::Get, 200, "+4", 4, "200"},
      {"unreadable counts as none", HttpMethod::Get, 404, "4x", 3, "404"},
      {"an error body", HttpMethod::Put, 403, "5", 5, "403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectStoreResponse response;
    response.status = c.status;
    // An empty column means that the header is absent, not that it is present with an empty value.
    if (!c.content_length.empty()) {
      response.headers.emplace_back("content-length", std::string(c.content_length));
    }
    response.body = std::vector<std::uint8_t>(c.body, 'x');
    auto read = object_store::read_response(c.method, std::move(response));
    EXPECT_EQ(read ? std::to_string(read->status) : std::string(word_of(read.error())), c.outcome);
  }
}

TEST(ObjectStoreRequestTest, NothingIsSentWithoutARun) {
  // A good answer is scripted so that a request sent by mistake would succeed and show up, instead
  // of failing for some other reason.
  PeerStore store({PeerStep::reply(http_response(200, "x"))});
  // The store starts with a run bound, which is why the other tests can send at once.
  store.transport.unbind_run();
  auto got = store.transport.get(key_of("k"));
  EXPECT_EQ(reason_of(got), object_interface::kNoRunBound);
  // Counting connections rather than requests shows that the refusal comes before the peer is even
  // contacted.
  EXPECT_EQ(store.peer.connections(), 0);
  EXPECT_EQ(store.events(), std::vector<std::string>{});
}

TEST(ObjectStoreRequestTest, RetryableStatusesAreRetriedAfterGrowingPauses) {
  {
    PeerStore store({PeerStep::reply(http_response(503)), PeerStep::reply(http_response(503)),
                     PeerStep::reply(http_response(200, "the body"))});
    auto got = store.transport.get(key_of("k"));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(std::string(got->begin(), got->end()), "the body");
    // A 503 counts as completed, because an answer came; that it is also retried shows only in the
    // next intent.
    EXPECT_EQ(store.events(),
              (std::vector<std::string>{"intent 1", "completed 1 503", "intent 2",
                                        "completed 2 503", "intent 3", "completed 3 200"}));
    // Three attempts have two pauses between them, the second twice the first, and none follows
    // the last answer.
    EXPECT_EQ(store.pauses.pauses(), (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
    // The fields in their fixed order, on the two targets.
    const auto lines = store.log.lines_with("op=\"backup_transport_");
    // Three attempts write two events each. The count is asserted because the lines are indexed
    // below.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(field_names(lines[0]), "op run_id destination_id method host key attempt");
    EXPECT_EQ(field_names(lines[1]),
              "op run_id destination_id method host key attempt status response_bytes elapsed_ms");
    // The match starts at the level and stops before elapsed_ms, whose value changes from run to
    // run.
    EXPECT_NE(lines[1].find(
                  " INFO quillmark.bundle_lifecycle: op=\"backup_transport_completed\" "
                  "run_id=\"test-run\" destination_id=\"destination-id\" method=\"GET\" host=\"" +
                  store.host() + "\" key=\"/bkt/k\" attempt=1 status=503 response_bytes=0"),
              std::string::npos)
        << lines[1];
    // "the body" is 8 bytes long. The blank after the 8 keeps a longer number, such as 80, from
    // matching.
    EXPECT_NE(lines[5].find(" attempt=3 status=200 response_bytes=8 "), std::string::npos)
        << lines[5];
  }
  {
    // A redirect is a failed exchange, not a completed one, so this single answer is enough to
    // produce a WARN line. Its fields have a reason where a completed event has status and
    // response_bytes.
    PeerStore store({PeerStep::reply(http_response(301))});
    (void)store.transport.get(key_of("k"));
    const auto failed = store.log.lines_for("quillmark.bundle_lifecycle_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(field_names(failed[0]),
              "op run_id destination_id method host key attempt reason elapsed_ms");
    EXPECT_NE(failed[0].find(" WARN quillmark.bundle_lifecycle_failed: "), std::string::npos);
  }
  {
    // The code in the error document, not the bare 503, gives the reason word "s3_slow_down".
    const std::string slow_down = "<Error><Code>SlowDown</Code></Error>";
    PeerStore store({PeerStep::reply(http_response(503, slow_down)),
                     PeerStep::reply(http_response(503, slow_down)),
                     PeerStep::reply(http_response(503, slow_down))});
    auto got = store.transport.get(key_of("k"));
    EXPECT_EQ(reason_of(got), "s3_slow_down");
    EXPECT_EQ(store.peer.requests().size(), 3u);
    // Once its attempts are spent, the refusal tells its status and the
    // store's ask as a value, which a lease's refresh reads to try again.
    ASSERT_FALSE(got.has_value());
    // The pointer is null when the error is of another kind, so it is asserted before its cause is
    // read.
    const auto* unavailable = got.error().get<svc_error::DestinationUnavailable>();
    ASSERT_NE(unavailable, nullptr) << got.error().debug();
    EXPECT_EQ(unavailable->cause,
              svc_error::UnavailableCause(svc_error::ObjectStoreRefusal{503, true}));
    // A refusal that is not retryable is answered at once.
    PeerStore missing({PeerStep::reply(http_response(404))});
    auto absent = missing.transport.get(key_of("k"));
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().is<svc_error::DestinationObjectMissing>()) << absent.error().debug();
    EXPECT_EQ(missing.events(), (std::vector<std::string>{"intent 1", "completed 1 404"}));
  }
}

TEST(ObjectStoreRequestTest, TimeOutsAreRetriedWithinTheOverallLimit) {
  {
    // Three attempts of 150 ms and pauses of 10 ms and 20 ms come to about 480 ms, far below the 5
    // s overall. The number of attempts ends this call, not the overall limit.
    PeerStore store({PeerStep::stall(), PeerStep::stall(), PeerStep::stall()},
                    timed(short_limits(150ms, 5s)));
    auto got = store.transport.get(key_of("k"));
    EXPECT_EQ(reason_of(got), "timeout");
    EXPECT_EQ(store.events(),
              (std::vector<std::string>{"intent 1", "failed 1 timeout", "intent 2",
                                        "failed 2 timeout", "intent 3", "failed 3 timeout"}));
  }
  {
    // The second attempt gets what is left of the overall limit and spends
    // it: the call ends with that attempt's time-out. A quarter of a second
    // is left for it, so that a loaded machine's slower first attempt does
    // not use it up.
    PeerStore store({PeerStep::stall(), PeerStep::stall(), PeerStep::stall()},
                    timed(short_limits(300ms, 550ms)));
    // The first attempt takes 300 ms and the pause 10 ms, which leaves about 240 ms of the 550 ms.
    // The second attempt is cut to that instead of getting its own 300 ms.
    auto got = store.transport.get(key_of("k"));
    EXPECT_EQ(reason_of(got), "timeout");
    // An attempt that was started and ran out reports "timeout", even though it used up the
    // overall limit. No event is written for a third.
    EXPECT_EQ(store.events(), (std::vector<std::string>{"intent 1", "failed 1 timeout", "intent 2",
                                                        "failed 2 timeout"}));
  }
  {
    // After two time-outs less is left of the overall limit than the pause
    // before the third attempt, which is never started. The transport's
    // clock moves only by its pauses: 500 ms of the 1 s are left after the
    // first, and the second is 1 s.
    qm::testing::ManualClock clock(qm::testing::utc(2026, 3, 5, 7, 4, 9));
    auto options = timed(short_limits(150ms, 1'000ms));
    // This replaces the 10 ms of short_limits, so that the pauses are 500 ms and then 1000 ms.
    options.limits.backoff_base = 500ms;
    options.sleep = false;
    // The transport keeps only a pointer, so the clock is declared before the store and outlives
    // it. Attempts still time out after 150 ms although this clock stands still meanwhile.
    options.clock = &clock;
    PeerStore store({PeerStep::stall(), PeerStep::stall(), PeerStep::stall()}, options);
    auto got = store.transport.get(key_of("k"));
    EXPECT_EQ(reason_of(got), "deadline_exceeded");
    // The third attempt has a failed event but no intent, since an intent is written only when a
    // request is about to be sent.
    EXPECT_EQ(store.events(),
              (std::vector<std::string>{"intent 1", "failed 1 timeout", "intent 2",
                                        "failed 2 timeout", "failed 3 deadline_exceeded"}));
    EXPECT_EQ(store.peer.requests().size(), 2u);
    // The second pause is not begun: its 1000 ms do not fit into the 500 ms left, so the call ends
    // at once instead of sleeping first.
    EXPECT_EQ(store.pauses.pauses(), std::vector<std::chrono::milliseconds>{500ms});
  }
}

// A store that takes a whole body and never answers: each attempt waits
// one attempt limit from when its body crossed, not the minute a MiB the
// body earned on the line (which would be 64 s and 256 s here).
TEST(ObjectStoreRequestTest, AnUnansweredUploadWaitsOneAttemptLimitFromItsLastByte) {
  const auto attempt = 500ms;
  // Two sizes show that the wait does not grow with the body: both runs must keep to the same
  // bounds.
  for (const std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{4} << 20}) {
    SCOPED_TRACE(size);
    // The overall limit of 30 s leaves room for all three attempts, so that each one ends by its
    // own limit.
    PeerStore store({PeerStep::stall(), PeerStep::stall(), PeerStep::stall()},
                    timed(short_limits(attempt, 30s)));
    const std::vector<std::uint8_t> body(size, 0x5a);
    // The body is built before the clock starts, so filling 4 MiB is not counted.
    const auto start = std::chrono::steady_clock::now();
    auto put = store.transport.put(key_of("k"), body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reason_of(put), "timeout");
    EXPECT_EQ(store.events(),
              (std::vector<std::string>{"intent 1", "failed 1 timeout", "intent 2",
                                        "failed 2 timeout", "intent 3", "failed 3 timeout"}));
    // Each attempt's body crossed whole before it waited.
    const auto requests = store.peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
      EXPECT_TRUE(request.complete);
      // The recorded bytes include the request's head, so a whole request is longer than its body.
      EXPECT_GT(request.bytes.size(), size);
    }
    // Three attempt limits at least; far from one earned minute, whatever
    // the load.
    EXPECT_GE(took, 3 * attempt);
    // This bound also lies below the 30 s overall limit, so the call cannot have been ended by
    // that one.
    EXPECT_LT(took, 20s);
  }
}

TEST(ObjectStoreRequestTest, BrokenAnswersFailWithoutARetry) {
  // The head is written by hand because it declares one byte more than kObjectSizeLimit and sends
  // no body. The call must fail on the declared length, not wait for the bytes.
  const std::string head_only = "HTTP/1.1 200 OK\r\nContent-Length: 2147483649\r\n\r\n";
  struct Case {
    std::string_view what;
    PeerStep step;
    std::string_view reason;
  };
  const Case cases[] = {
      {"a redirect",
       PeerStep::reply(http_response(301, "", "Location: https://elsewhere.test/b/k\r\n")),
       "redirect_refused"},
      {"a short body", PeerStep::cut(http_response(200, std::string(100, 'x')), 60), "short_read"},
      {"too large", PeerStep::reply_and_close(head_only), "response_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second answer is a lure: a retry would fetch "retried" and succeed, and the expected
    // reason would be missing.
    PeerStore store({c.step, PeerStep::reply(http_response(200, "retried"))});
    auto got = store.transport.get(key_of("k"));
    EXPECT_EQ(reason_of(got), c.reason);
    EXPECT_EQ(store.peer.requests().size(), 1u);
    EXPECT_EQ(store.events(),
              (std::vector<std::string>{"intent 1", "failed 1 " + std::string(c.reason)}));
  }
}

TEST(ObjectStoreRequestTest, HeadReadsTheDeclaredSize) {
  struct Case {
    std::string_view answer;
    std::string_view outcome;
  };
  // A head only reports a size, so 2147483649 is answered although an object that large could not
  // be fetched. A missing length is an error, not a size of zero, while a 404 is a plain "none".
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: +17\r\n\r\n", "17"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483649\r\n\r\n", "2147483649"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",
       "destination reported no usable object size"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    PeerStore store({PeerStep::reply_and_close(std::string(c.answer))});
    auto head = store.transport.head(key_of("k"));
    // Two layers are unpacked: the result, which may hold a refusal, and the optional inside it,
    // which is empty for an absent object.
    EXPECT_EQ(head ? (*head ? std::to_string((*head)->size) : "none") : reason_of(head), c.outcome);
  }
  // The second answer would serve a GET. It must stay unused, because the head has already found
  // the object absent.
  PeerStore absent({PeerStep::reply(http_response(404)), PeerStep::reply(http_response(200, "x"))});
  auto present = absent.transport.get_if_present(key_of("k"));
  ASSERT_TRUE(present.has_value()) << present.error().debug();
  EXPECT_EQ(*present, std::nullopt);
  ASSERT_EQ(absent.peer.requests().size(), 1u);
  // The one request is a HEAD, so absence was learned without asking for the body.
  EXPECT_TRUE(absent.peer.requests()[0].bytes.starts_with("HEAD /bkt/k HTTP/1.1\r\n"));
}

TEST(ObjectStoreRequestTest, BodiesOverTheLimitAreRefusedBeforeAnyRequest) {
  PeerStore store({PeerStep::reply(http_response(200))});
  // The length is declared; the mapping is never read (no 2 GiB buffer).
  const std::size_t over = kObjectSizeLimit + 1;
  // An anonymous mapping without reserved swap takes up address space only, yet gives the span a
  // real start and length. Hashing the body before checking its size would walk through all of it.
  void* mapping =
      ::mmap(nullptr, over, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto put = store.transport.put(key_of("k"), {static_cast<const std::uint8_t*>(mapping), over});
  ::munmap(mapping, over);
  ASSERT_FALSE(put.has_value());
  const auto* large = put.error().get<svc_error::DestinationObjectTooLarge>();
  ASSERT_NE(large, nullptr) << put.error().debug();
  // The error carries numbers and not the span, so it can be read after the mapping is gone.
  EXPECT_EQ(large->size, over);
  EXPECT_EQ(large->limit, kObjectSizeLimit);
  EXPECT_EQ(store.peer.connections(), 0);
}

TEST(ObjectStoreRequestTest, RequestsCarryTheSignedHeadersAndIgnoreProxies) {
  // Clients differ in which spelling they read, so several are set, all before the store is built.
  // A transport that followed one would go to that address and not reach the peer.
  const qm::testing::ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  const qm::testing::ScopedEnv lower_proxy("https_proxy", "http://127.0.0.1:9");
  const qm::testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  for (const auto addressing :
       {ObjectStoreAddressing::Path, ObjectStoreAddressing::VirtualHosted}) {
    const bool path_style = addressing == ObjectStoreAddressing::Path;
    SCOPED_TRACE(path_style ? "path" : "virtual-hosted");
    PeerStore store({PeerStep::reply(http_response(200, "x"))}, addressed(addressing));
    // The blank in the key shows the encoding: it must become %20 in the request's target and in
    // the event's key alike.
    auto got = store.transport.get(key_of("k x"));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    ASSERT_EQ(store.peer.requests().size(), 1u);
    const std::string bytes = store.peer.requests()[0].bytes;
    EXPECT_EQ(qm::testing::request_target(bytes), path_style ? "/bkt/k%20x" : "/k%20x");
    std::vector<std::string> names;
    std::string host;
    for (const auto& [name, value] : qm::testing::request_headers(bytes)) {
      names.push_back(name);
      if (name == "host") host = value;
    }
    // Sorting takes the order of the headers out of the comparison. The list is exact, so a header
    // added by the HTTP client would fail here.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "host", "x-amz-content-sha256",
                                               "x-amz-date"}));
    // The bucket moves from the path into the host when addressing is virtual-hosted, and the port
    // stays in the header in both styles.
    EXPECT_EQ(host, path_style ? "127.0.0.1:" + std::to_string(store.peer.port())
                               : "bkt.s3.test:" + std::to_string(store.peer.port()));
    EXPECT_EQ(qm::testing::log_field(store.log.lines_with("backup_transport_intent")[0], "key"),
              path_style ? "/bkt/k%20x" : "/k%20x");
  }
}

TEST(ObjectStoreRequestTest, OnlyTheTrustedCertificateForTheNameIsAccepted) {
  const auto& kit = CertificateKit::shared();
  // Each certificate is wrong in one way only, its issuer or its name, so each of the two checks
  // is tested by itself.
  for (const auto* identity : {&kit.other_ca_leaf(), &kit.other_name_leaf()}) {
    PeerStore store({}, presenting(identity));
    auto got = store.transport.get(key_of("k"));
    // A refused certificate has no reason word of its own; it is reported as a failed connection.
    EXPECT_EQ(reason_of(got), "connection");
    // The handshake ends before any request is written, so the peer does not see the signed
    // headers.
    EXPECT_TRUE(store.peer.requests().empty());
  }
}

}  // namespace qm::backup::object_store_transport_test
