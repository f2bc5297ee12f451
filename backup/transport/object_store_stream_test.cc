// The object-store transport's listing, spooled uploads and streamed
// downloads against the scripted TLS peer.
#include <gtest/gtest.h>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/object_store_transport.h"
#include "platform/sha256.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/streams.h"
#include "testing/backup/transport_conformance.h"
#include "testing/work_folder.h"

namespace qm::backup::object_store_stream_test {

using namespace std::chrono_literals;
using qm::testing::http_response;
using qm::testing::key_of;
using qm::testing::PeerStep;
using qm::testing::PeerStore;
using qm::testing::PeerStoreOptions;
using qm::testing::reason_of;
using qm::testing::TestSink;
using qm::testing::TestSource;

// An empty `truncated` or `token` leaves its element out altogether, so a case can tell an absent
// element from one that says false.
std::string list_page(std::string_view keys_xml, std::string_view truncated,
                      std::string_view token) {
  std::string page = "<ListBucketResult>" + std::string(keys_xml);
  if (!truncated.empty()) page += "<IsTruncated>" + std::string(truncated) + "</IsTruncated>";
  if (!token.empty())
    page += "<NextContinuationToken>" + std::string(token) + "</NextContinuationToken>";
  return page + "</ListBucketResult>";
}

std::string entry(std::string_view key, std::uint64_t size) {
  return "<Contents><Key>" + std::string(key) + "</Key><Size>" + std::to_string(size) +
         "</Size></Contents>";
}

// The path and query of each request the peer received. Comparing the whole vector checks the
// number of requests as well as their content.
std::vector<std::string> targets(const qm::testing::ScriptedTlsPeer& peer) {
  std::vector<std::string> out;
  for (const auto& request : peer.requests())
    out.push_back(qm::testing::request_target(request.bytes));
  return out;
}

// Each case scripts just the pages it expects to be read. Only the last one has both a truncated
// mark and a token, so only there does a second request follow.
TEST(ObjectStoreListTest, PagesAreFollowedOnlyWhileTruncatedWithAToken) {
  struct Case {
    std::string_view what;
    std::vector<std::string> pages;
    std::vector<std::string> targets;
    std::vector<ObjectMeta> entries;
  };
  // The query in its canonical order, names sorted; the empty prefix is still sent, as "prefix=".
  const std::string first = "/bkt?list-type=2&max-keys=1000&prefix=";
  // In the two-page case the token "t/1=" must come back percent-encoded as "t%2F1%3D", and its
  // name sorts ahead of list-type although list() appends it last. The second page has neither
  // element, which ends the listing.
  const Case cases[] = {
      {"truncated without a token",
       {list_page(entry("a", 1), "true", "")},
       {first},
       {{"a", std::nullopt, 1}}},
      {"a token but not truncated",
       {list_page(entry("a", 1), "false", "more")},
       {first},
       {{"a", std::nullopt, 1}}},
      {"two pages",
       {list_page(entry("a", 1) + entry("b", 2), "true", "t/1="), list_page(entry("c", 3), "", "")},
       {first, "/bkt?continuation-token=t%2F1%3D&list-type=2&max-keys=1000&prefix="},
       {{"a", std::nullopt, 1}, {"b", std::nullopt, 2}, {"c", std::nullopt, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PeerStep> script;
    for (const auto& page : c.pages) script.push_back(PeerStep::reply(http_response(200, page)));
    PeerStore store(std::move(script));
    auto listing = store.transport.list("");
    ASSERT_TRUE(listing.has_value()) << listing.error().debug();
    // A listing brings no content hash, hence the nullopt in each expected entry.
    EXPECT_EQ(*listing, c.entries);
    EXPECT_EQ(targets(store.peer), c.targets);
  }
}

// Two of the answers share status 404 and differ in the error code of their body, which shows that
// list() takes its reason from the body and not from the status.
TEST(ObjectStoreListTest, FailuresEndTheListing) {
  struct Case {
    std::string_view what;
    std::string answer;
    std::string_view reason;
  };
  const Case cases[] = {
      {"an unreadable page", http_response(200, "<ListBucketResult><Contents>"),
       "destination listing is not well-formed XML"},
      {"a refusal", http_response(404, "<Error><Code>NoSuchKey</Code></Error>"), "s3_no_such_key"},
      {"an unknown bucket", http_response(404, "<Error><Code>NoSuchBucket</Code></Error>"),
       "s3_no_such_bucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerStore store({PeerStep::reply(c.answer)});
    auto listing = store.transport.list("p/");
    EXPECT_EQ(reason_of(listing), c.reason);
    // One target means one request: none of these failures is tried again. The prefix "p/" travels
    // as "p%2F".
    EXPECT_EQ(targets(store.peer),
              std::vector<std::string>{"/bkt?list-type=2&max-keys=1000&prefix=p%2F"});
  }
}

TEST(ObjectStoreListTest, AThousandPagesAreTheBound) {
  const std::string page = http_response(200, list_page(entry("a", 1), "true", "again"));
  // One reply more than the bound allows, so that the listing stops by its own count and not
  // because the script ran out.
  std::vector<PeerStep> script(1'001, PeerStep::reply(page));
  PeerStore store(std::move(script));
  auto listing = store.transport.list("");
  EXPECT_EQ(reason_of(listing), "destination listing exceeded the page bound");
  // The page after the bound is never asked for, though the last answer still offered a token.
  EXPECT_EQ(store.peer.requests().size(), 1'000u);
}

// The files of a folder, by name.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

// Covers both ends of an upload: a source of the wrong length must fail before the store is
// contacted, and no spool may remain in the folder after a success, a failed attempt or a refused
// status.
TEST(ObjectStorePutStreamTest, TheSpoolIsCheckedFirstAndAlwaysRemoved) {
  struct Case {
    std::string_view what;
    std::vector<PeerStep> script;
    std::string_view outcome;
  };
  // The 301 is turned into a failure by read_response, while the 403 stays a response until
  // check_status reads its error code. The two reach the caller by different ways.
  const Case cases[] = {
      {"a success", {PeerStep::reply(http_response(200))}, "success"},
      {"a failure", {PeerStep::reply(http_response(301))}, "redirect_refused"},
      {"a refused status",
       {PeerStep::reply(http_response(403, "<Error><Code>AccessDenied</Code></Error>"))},
       "s3_access_denied"},
  };
  // The stores first: their own files stay out of the spools' folder.
  PeerStore wrong_length;
  // Held by pointer, so the vector can grow without moving a PeerStore.
  std::vector<std::unique_ptr<PeerStore>> stores;
  for (const auto& c : cases) stores.push_back(std::make_unique<PeerStore>(c.script));
  qm::testing::TempDir spools;
  // Both variables point to the same folder, so a spool left behind under either is seen by
  // work_entries.
  const qm::testing::ScopedEnv tmpdir("TMPDIR", spools.path().c_str());
  const qm::testing::ScopedEnv cache("XDG_CACHE_HOME", spools.path().c_str());
  const std::string body = TestSource::generated_text(70'000);

  // One byte to either side of the declaration: 69,999 and then 70,001 bytes arrive where 70,000
  // were declared.
  for (const std::uint64_t given : {body.size() - 1, body.size() + 1}) {
    auto source = TestSource::generated(given);
    auto put = wrong_length.transport.put_stream(key_of("k"), source, body.size());
    ASSERT_FALSE(put.has_value());
    // The error is of the backup's own input and output, not of the destination, since the source
    // broke its declaration.
    const auto* io = put.error().get<svc_error::BackupIo>();
    ASSERT_NE(io, nullptr) << put.error().debug();
    EXPECT_TRUE(io->reason.ends_with("bytes arrived, not the 70000 declared")) << io->reason;
  }
  // Spooling finds the wrong length before send is called, so not even a connection is opened.
  EXPECT_EQ(wrong_length.peer.connections(), 0);
  EXPECT_EQ(qm::testing::work_entries(spools.path()), std::vector<std::string>{});

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto source = TestSource(body);
    auto put = stores[i]->transport.put_stream(key_of("k"), source, body.size());
    EXPECT_EQ(reason_of(put), cases[i].outcome);
    // None of the three outcomes is retried, the refusals included.
    EXPECT_EQ(stores[i]->peer.requests().size(), 1u);
    EXPECT_EQ(qm::testing::work_entries(spools.path()), std::vector<std::string>{});
  }
}

// A 503 makes the transport send the body twice. The source can be read just once, so the second
// request proves that the bytes came from the spool, with the same hash and length.
TEST(ObjectStorePutStreamTest, ARetriedUploadSendsTheSameBytesAndHash) {
  const std::string body = TestSource::generated_text(150'000);
  PeerStore store({PeerStep::reply(http_response(503)), PeerStep::reply(http_response(200))});
  // Pieces of 4,097 bytes, one more than 4,096, do not line up with buffers of a round size; the
  // 150,000 bytes come as 36 full pieces and a last one of 2,508.
  auto source = std::move(TestSource(body).in_pieces_of(4'097));
  auto put = store.transport.put_stream(key_of("k"), source, body.size());
  ASSERT_TRUE(put.has_value()) << put.error().debug();
  const auto requests = store.peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // EXPECT_TRUE on the comparison keeps a failure from printing both bodies of 150,000 bytes.
    EXPECT_TRUE(qm::testing::request_body(request.bytes) == body);
    // Declared inside the loop, so a header missing from the second request cannot be hidden by
    // the value from the first.
    std::string hash, length;
    for (const auto& [name, value] : qm::testing::request_headers(request.bytes)) {
      if (name == "x-amz-content-sha256") hash = value;
      if (name == "content-length") length = value;
    }
    EXPECT_EQ(hash, sha256_hex(body));
    EXPECT_EQ(length, "150000");
  }
}

// What decides about a retry is whether the sink has taken bytes: the first block fails after half
// the body, the second before any answer.
TEST(ObjectStoreGetToSinkTest, AnInterruptedStreamIsNotRetried) {
  const std::string body = TestSource::generated_text(100'000);
  const std::string answer = http_response(200, body);
  {
    // Cutting 50,000 bytes off the end leaves the head and the first half of the body. The good
    // answer scripted after it must stay unused, as a second attempt would write the beginning to
    // the sink again.
    PeerStore store({PeerStep::cut(answer, answer.size() - 50'000), PeerStep::reply(answer)});
    TestSink sink;
    auto count = store.transport.get_to_sink(key_of("k"), sink);
    EXPECT_EQ(reason_of(count), "stream_interrupted");
    EXPECT_EQ(store.peer.requests().size(), 1u);
    EXPECT_EQ(store.events(),
              (std::vector<std::string>{"intent 1", "failed 1 stream_interrupted"}));
  }
  {
    // The connection closes with nothing delivered, so starting over is harmless and the second
    // attempt fills the sink from its first byte.
    PeerStore store({PeerStep::close_before_answer(), PeerStep::reply(answer)});
    TestSink sink;
    auto count = store.transport.get_to_sink(key_of("k"), sink);
    ASSERT_TRUE(count.has_value()) << count.error().debug();
    EXPECT_EQ(*count, body.size());
    EXPECT_TRUE(sink.bytes() == body);
    EXPECT_EQ(store.events(), (std::vector<std::string>{"intent 1", "failed 1 connection",
                                                        "intent 2", "completed 2 200"}));
    // run_attempts reports 0 buffered bytes for a call with a sink, even though 100,000 bytes
    // passed through it.
    EXPECT_EQ(qm::testing::log_field(store.log.lines_with("backup_transport_completed")[0],
                                     "response_bytes"),
              "0");
  }
}

TEST(ObjectStoreGetToSinkTest, StatusesAndEmptyBodies) {
  struct Case {
    std::string_view what;
    std::string answer;
    std::string_view outcome;
  };
  // The last two cases differ only in the declared length. The final answer is written out by hand
  // to have no Content-Length, so its body ends when the connection closes.
  const Case cases[] = {
      {"absent", http_response(404, "<Error><Code>NoSuchKey</Code></Error>"), "missing"},
      {"refused", http_response(403, "<Error><Code>AccessDenied</Code></Error>"),
       "s3_access_denied"},
      {"an empty object", http_response(200), "0 bytes"},
      {"no length and nothing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       "the object store answered without a body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerStore store({PeerStep::reply_and_close(c.answer)});
    TestSink sink;
    auto count = store.transport.get_to_sink(key_of("k"), sink);
    // Folds a count and an error into one word to compare; a missing object is recognised by its
    // error type on the next line, not by a reason.
    std::string outcome = count ? std::to_string(*count) + " bytes" : reason_of(count);
    if (!count && count.error().is<svc_error::DestinationObjectMissing>()) outcome = "missing";
    EXPECT_EQ(outcome, c.outcome);
    // The XML of a refusal is buffered for the error and must not end up in the caller's sink.
    EXPECT_EQ(sink.bytes(), "");
  }
}

// A download earns time by the bytes that arrive: one that keeps above the
// floor outlasts the base limit, one below it is cut off at it, whatever it
// declares.
TEST(ObjectStoreGetToSinkTest, ADownloadGetsTimeForTheBytesItReceives) {
  // A single attempt, so that running out of time shows as the outcome itself and is not covered
  // by a retry.
  TransportLimits limits;
  limits.attempt = 300ms;
  limits.overall = 5s;
  limits.backoff_base = 10ms;
  limits.floor_rate = 4'000;  // 1,200 bytes each 0.3 s
  limits.attempts = 1;
  PeerStoreOptions options;
  options.limits = limits;
  const std::string body = TestSource::generated_text(4'096);
  const std::string answer = http_response(200, body);
  // 12.8 KB/s, about 0.35 s; and 1.6 KB/s, about 2.6 s.
  const auto within = [&] { return PeerStep::trickle(answer, 512, 40ms); };
  // Here 128 bytes are worth 32 ms but take 80 ms, so this peer falls behind although it never
  // stops sending.
  const auto past = [&] { return PeerStep::trickle(answer, 128, 80ms); };
  {
    // Two steps, one for the streamed download and one for the buffered get that follows it.
    PeerStore store({within(), within()}, options);
    TestSink sink;
    auto count = store.transport.get_to_sink(key_of("k"), sink);
    ASSERT_TRUE(count.has_value()) << count.error().debug();
    EXPECT_EQ(*count, body.size());
    auto got = store.transport.get(key_of("k"));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->size(), body.size());
  }
  {
    PeerStore store({past(), past()}, options);
    TestSink sink;
    auto count = store.transport.get_to_sink(key_of("k"), sink);
    // The same time-out has two names: the sink had already taken bytes, so this one is an
    // interrupted stream, while the buffered get below delivered nothing to a sink and keeps
    // "timeout".
    EXPECT_EQ(reason_of(count), "stream_interrupted");
    auto got = store.transport.get(key_of("k"));
    EXPECT_EQ(reason_of(got), "timeout");
  }
}

}  // namespace qm::backup::object_store_stream_test
