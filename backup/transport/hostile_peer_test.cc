// Hostile destinations on loopback cannot decide the program's memory or
// time: a paired host and an object store played by the scripted TLS peer
// answer control objects, error bodies and listings far larger than their
// limits, or drip a download that declares 2 GiB; a folder holds a huge
// sparse control object. Each case measures the peak memory the attack
// cost and the time it took (printed, for the record).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "backup/format/secret_bytes.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_transport.h"
#include "backup/transport/host_http.h"
#include "backup/transport/host_transport.h"
#include "backup/transport/object_store_transport.h"
#include "testing/backup/host_peer.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/streams.h"
#include "testing/peak_memory.h"
#include "testing/test_support.h"

namespace qm::backup::hostile_peer_test {

using namespace std::chrono_literals;
using qm::testing::CertificateKit;
using qm::testing::key_of;
using qm::testing::PeakMemory;
using qm::testing::PeerStep;
using qm::testing::PeerStore;
using qm::testing::PeerStoreOptions;
using qm::testing::reason_of;
using qm::testing::ScriptedTlsPeer;

constexpr double kMemoryBound = 128.0;  // MiB
constexpr std::uint64_t kMiB = 1'048'576;

// The bound of a refused answer: what the client takes of it is the head,
// nothing of the body, so far less than the memory bound holds.
constexpr double kRefusedBound = 32.0;  // MiB

// What a hostile peer sends after its head: 48 MiB, more than a refused
// answer may cost, so that a client that buffered it would pass that bound.
const std::string& flood() {
  static const std::string bytes(48 * kMiB, 'x');
  return bytes;
}

// A head declaring `declared` bytes, then the flood, then a bare close.
PeerStep flooding(int status, std::uint64_t declared) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  return PeerStep::reply_and_close(head + flood(), qm::testing::PeerClose::abrupt);
}

void report(const std::string& attack, const PeakMemory& measure) {
  std::printf("[hostile peer] %-52s peak +%.1f MiB, %.2f s\n", attack.c_str(), measure.growth_mib(),
              measure.seconds());
}

HostTransport host_client(const ScriptedTlsPeer& peer, HostTiming timing = {}) {
  const auto& leaf = CertificateKit::shared().leaf();
  auto client = HostTransport::create(peer.address(), SecretBytes::from_text("a shared secret"),
                                      "dest-id", qm::testing::pinned_to(leaf), std::move(timing));
  client->bind_run("the-run");
  return std::move(*client);
}

const ObjectKey& marker_key() {
  static const ObjectKey key = key_of(".quillmark-backup-destination.json");
  return key;
}

// The attacks on a buffered read: the status and length the head declares.
struct Oversized {
  std::string_view attack;
  int status;
  std::uint64_t declared;
  bool list;
};

// The peer's script: one flooding answer, moved in (it is large).
std::vector<PeerStep> script_of(const Oversized& c) {
  std::vector<PeerStep> script;
  script.push_back(flooding(c.status, c.declared));
  return script;
}

TEST(HostilePeer, AHostsOversizedAnswersAreRefusedWithinTheMemoryBound) {
  (void)flood();
  const Oversized cases[] = {
      {"host: an 80-byte marker answered with 1 GiB", 200, 1024 * kMiB, false},
      {"host: a 512 MiB error body", 500, 512 * kMiB, false},
      {"host: a 165 MiB listing", 200, 165 * kMiB, true},
  };
  for (const Oversized& c : cases) {
    SCOPED_TRACE(c.attack);
    ScriptedTlsPeer peer(CertificateKit::shared().leaf(), script_of(c));
    HostTransport client = host_client(peer);
    PeakMemory measure;
    const std::string reason =
        c.list ? reason_of(client.list("")) : reason_of(client.get(marker_key()));
    report(std::string(c.attack), measure);
    EXPECT_EQ(reason, "response_too_large");
    EXPECT_LT(measure.growth_mib(), kRefusedBound);
    EXPECT_LT(measure.seconds(), 5.0);
  }
}

// A listing reply of `entries` small entries.
std::string host_listing(std::size_t entries) {
  std::string body = R"({"objects":[)";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    body += R"({"key":"k)" + std::to_string(i) + R"(","size":1})";
  }
  return body + "]}";
}

// A listing within the byte limit is bounded by its entries too: one more
// than a listing may hold is refused before it is parsed, and one at the
// limit is read within the memory bound.
TEST(HostilePeer, AHostListingIsBoundedByItsEntries) {
  for (const std::size_t entries : {kListingEntryLimit + 1, kListingEntryLimit}) {
    SCOPED_TRACE(entries);
    const std::string body = host_listing(entries);
    ASSERT_LE(body.size(), kListingBytesLimit);
    ScriptedTlsPeer peer(CertificateKit::shared().leaf(),
                         {PeerStep::reply_and_close(qm::testing::http_response(200, body))});
    HostTransport client = host_client(peer);
    PeakMemory measure;
    auto listed = client.list("");
    report("host: a listing of " + std::to_string(entries) + " entries", measure);
    if (entries > kListingEntryLimit) {
      EXPECT_EQ(reason_of(listed), "response_too_large");
    } else {
      ASSERT_TRUE(listed.has_value()) << listed.error().debug();
      EXPECT_EQ(listed->size(), entries);
    }
    EXPECT_LT(measure.growth_mib(), kMemoryBound);
  }
}

// A store's listing: pages as full of tiny entries as the page limit lets
// them be, page after page, until the listing holds more entries than it
// may.
TEST(HostilePeer, AStoreListingIsBoundedByItsEntries) {
  const std::string entry_of = "<Contents><Key>k0000000</Key><Size>1</Size></Contents>";
  const std::size_t per_page = (kListingPageBytesLimit - 200) / entry_of.size();
  std::string entries;
  for (std::size_t i = 0; i < per_page; ++i) entries += entry_of;
  const std::string page = "<ListBucketResult>" + entries +
                           "<IsTruncated>true</IsTruncated><NextContinuationToken>t"
                           "</NextContinuationToken></ListBucketResult>";
  ASSERT_LE(page.size(), kListingPageBytesLimit);
  std::vector<PeerStep> script;
  for (std::size_t pages = 0; pages * per_page <= kListingEntryLimit; ++pages) {
    script.push_back(PeerStep::reply(qm::testing::http_response(200, page)));
  }
  PeerStore store(std::move(script));
  PeakMemory measure;
  const std::string reason = reason_of(store.transport.list(""));
  report("store: full pages up to 50,001 entries", measure);
  EXPECT_EQ(reason, "response_too_large");
  EXPECT_LT(measure.growth_mib(), kMemoryBound);
}

TEST(HostilePeer, AStoresOversizedAnswersAreRefusedWithinTheMemoryBound) {
  (void)flood();
  const Oversized cases[] = {
      {"store: an 80-byte marker answered with 1 GiB", 200, 1024 * kMiB, false},
      {"store: a 512 MiB error body", 403, 512 * kMiB, false},
      {"store: a 103 MiB listing page", 200, 103 * kMiB, true},
  };
  for (const Oversized& c : cases) {
    SCOPED_TRACE(c.attack);
    PeerStore store(script_of(c));
    PeakMemory measure;
    const std::string reason =
        c.list ? reason_of(store.transport.list("")) : reason_of(store.transport.get(marker_key()));
    report(std::string(c.attack), measure);
    EXPECT_EQ(reason, "response_too_large");
    EXPECT_LT(measure.growth_mib(), kRefusedBound);
    EXPECT_LT(measure.seconds(), 5.0);
  }
}

TEST(HostilePeer, AFoldersHugeSparseDeclarationIsRefusedUnread) {
  qm::testing::TempDir tmp;
  const std::filesystem::path declaration = tmp / ".quillmark-backup-encryption.json";
  {
    UniqueFd fd(::open(declaration.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(1536 * kMiB)), 0);
  }
  FolderTransport folder(tmp.path(), "destination-id");
  PeakMemory measure;
  auto got = folder.get(key_of(".quillmark-backup-encryption.json"));
  report("folder: a 1.5 GiB sparse declaration", measure);
  ASSERT_FALSE(got.has_value());
  const auto* large = got.error().get<svc_error::DestinationObjectTooLarge>();
  ASSERT_NE(large, nullptr) << got.error().debug();
  EXPECT_EQ(large->size, 1536 * kMiB);
  EXPECT_EQ(large->limit, kBufferedObjectLimit);
  EXPECT_LT(measure.growth_mib(), kMemoryBound);
}

// A download that declares 2 GiB and then drips earns no time by what it
// declares: it ends within the base limit, not minutes later.
TEST(HostilePeer, ADrippingDownloadEndsWithinTheBaseLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n";
  // The head in the first piece, then a piece of the body every 400 ms for
  // 3.2 s, then a bare close.
  const std::string answer = head + std::string(8 * head.size(), 'x');
  const auto dripping = [&] {
    PeerStep step = PeerStep::trickle(answer, head.size(), 400ms);
    step.close = qm::testing::PeerClose::abrupt;
    return step;
  };
  {
    ScriptedTlsPeer peer(CertificateKit::shared().leaf(), {dripping()});
    TransportLimits limits = paired_host_limits();
    limits.attempt = 1s;
    AttemptPace pace(limits, 1s);
    qm::testing::TestSink sink;
    PeakMemory measure;
    auto result =
        host_http::exchange_to_sink(*qm::testing::pinned_to(CertificateKit::shared().leaf()),
                                    qm::testing::host_get(peer), pace, sink);
    report("host: 2 GiB declared, a piece every 400 ms (1 s limit)", measure);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TransportErrorKind::Timeout) << result.error().debug();
    EXPECT_LT(measure.seconds(), 2.5);
  }
  {
    PeerStoreOptions options;
    options.limits.attempt = 1s;
    options.limits.overall = 3s;
    PeerStore store({dripping()}, options);
    qm::testing::TestSink sink;
    PeakMemory measure;
    auto streamed = store.transport.get_to_sink(key_of("blobs/a"), sink);
    report("store: 2 GiB declared, a piece every 400 ms (1 s limit)", measure);
    // The body had begun: not tried again.
    EXPECT_EQ(reason_of(streamed), "stream_interrupted");
    EXPECT_LT(measure.seconds(), 2.5);
  }
}

}  // namespace qm::backup::hostile_peer_test
