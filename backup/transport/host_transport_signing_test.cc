// The host transport's requests as they leave it, taken by a scripted TLS
// peer: the headers in their order, a fresh signature per attempt that the
// host's check would accept, and nonces of the version-4 form.
#include <gtest/gtest.h>

#include "backup/transport/host_signature.h"
#include "backup/transport/host_transport.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "testing/backup/host_peer.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"

namespace qm::backup::host_transport_signing_test {

using qm::testing::CertificateKit;
using qm::testing::http_response;
using qm::testing::PeerStep;
using qm::testing::ScriptedTlsPeer;

// Drives a HostTransport against a scripted peer and checks the raw bytes the peer recorded. One
// test forces a retry under a manual clock and recomputes each attempt's signature with the same
// secret; the other compares the signed body hash of an upload and a listing with the body sent.
// Both split a request's head with taken, which sets the authorization apart because it changes
// with every attempt.
constexpr std::string_view kSecretHex = "0088375838e21aa1f400abc5432db1e17396";

struct Taken {
  std::string request_line;
  std::vector<std::string> headers;  // "name: value", in order
  std::string authorization;
};

// Stops at the blank line, where the next line break is found at the current position, so the body
// is never split: in "A\r\nB\r\n\r\nbody" the third search starts at 6 and finds 6.
Taken taken(const std::string& bytes) {
  Taken out;
  std::size_t at = 0;
  for (std::size_t end; (end = bytes.find("\r\n", at)) != std::string::npos && end > at;
       at = end + 2) {
    const std::string line = bytes.substr(at, end - at);
    if (out.request_line.empty()) {
      out.request_line = line;
    } else if (line.starts_with("Authorization: ")) {
      // 15 is the length of "Authorization: ". The match is case-sensitive, so another spelling
      // would land in headers and fail the exact comparison.
      out.authorization = line.substr(15);
    } else {
      out.headers.push_back(line);
    }
  }
  return out;
}

TEST(HostTransportSigning, EachAttemptIsSignedAfreshOverWhatItSends) {
  const auto& leaf = CertificateKit::shared().leaf();
  // The 503 provokes the second attempt, which the 200 then answers.
  ScriptedTlsPeer peer(leaf,
                       {PeerStep::reply_and_close(http_response(503, "{}")),
                        PeerStep::reply_and_close(http_response(200, R"({"present":false})"))});
  qm::testing::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  HostTiming timing;
  // Timing holds a pointer to the clock, so the clock is declared before the client and outlives
  // it.
  timing.clock = &clock;
  // Each pause moves the clock a whole second, so the second attempt's
  // timestamp is the next one.
  timing.sleep = [&](std::chrono::milliseconds) { clock.advance(std::chrono::seconds(1)); };
  // Kept outside the client so that the expected signatures can be computed below.
  const auto secret = from_hex(kSecretHex).value();
  auto client = HostTransport::create(peer.address(), SecretBytes(secret), "dest-id",
                                      qm::testing::pinned_to(leaf), std::move(timing));
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  client->bind_run("the-run");

  auto head = client->head(qm::testing::key_of("dir/obj"));
  ASSERT_TRUE(head.has_value()) << head.error().debug();
  // An answer of present false is a success holding no value, not an error.
  EXPECT_EQ(*head, std::nullopt);

  const auto requests = peer.requests();
  // Must stop the test on failure, as nonces[1] is read after the loop.
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> nonces;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const Taken request = taken(requests[i].bytes);
    EXPECT_EQ(request.request_line, "GET /backup/object/head/dir/obj HTTP/1.1");
    // Comparing whole vectors pins the order and rules out extra headers; where Authorization
    // stood among them is not checked.
    EXPECT_EQ(request.headers,
              (std::vector<std::string>{"Host: " + peer.address(), "Connection: close",
                                        "Content-Length: 0", "content-type: application/json",
                                        "x-quillmark-run: the-run"}));
    const auto parsed = host_signature::parse_authorization(request.authorization);
    ASSERT_TRUE(parsed.has_value()) << request.authorization;
    // With one pause between the attempts, the timestamps are 1800000000 and 1800000001.
    EXPECT_EQ(parsed->fields.timestamp, std::to_string(1'800'000'000 + i));
    EXPECT_EQ(parsed->fields.body_sha256, sha256_hex(""));
    const std::string& nonce = parsed->fields.nonce;
    // In a UUID written as hex without hyphens, digit 12 is the version and digit 16 holds the
    // variant, whose top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(nonce[12], '4') << nonce;
    EXPECT_NE(std::string_view("89ab").find(nonce[16]), std::string_view::npos) << nonce;
    nonces.push_back(nonce);
    // Computed from the fields as sent, so it shows that the signature matches them; their values
    // are checked separately above.
    const auto expected =
        host_signature::signature(secret, "GET", "/backup/object/head/dir/obj", parsed->fields);
    EXPECT_EQ(parsed->signature, to_hex(expected));
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(HostTransportSigning, AnUploadSignsItsBodyAndAListingItsPrefix) {
  const auto& leaf = CertificateKit::shared().leaf();
  ScriptedTlsPeer peer(leaf, {PeerStep::reply_and_close(http_response(200, "{}")),
                              PeerStep::reply_and_close(http_response(200, R"({"objects":[]})"))});
  // The address carries its scheme here, while the first test passes it bare; create accepts both.
  auto client =
      HostTransport::create("https://" + peer.address(), SecretBytes(from_hex(kSecretHex).value()),
                            "dest-id", qm::testing::pinned_to(leaf));
  ASSERT_TRUE(client.has_value());
  client->bind_run("the-run");
  ASSERT_TRUE(client->put(qm::testing::key_of("k"), qm::testing::byte_span("payload")));
  ASSERT_TRUE(client->list("a\"b/"));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Taken put = taken(requests[0].bytes);
  EXPECT_EQ(put.request_line, "POST /backup/object/put/k HTTP/1.1");
  // Index 3 follows Host, Connection and Content-Length, the order pinned in the first test.
  EXPECT_EQ(put.headers[3], "content-type: application/octet-stream");
  EXPECT_EQ(host_signature::parse_authorization(put.authorization)->fields.body_sha256,
            sha256_hex("payload"));
  EXPECT_TRUE(requests[0].bytes.ends_with("\r\n\r\npayload"));
  const Taken list = taken(requests[1].bytes);
  EXPECT_EQ(list.request_line, "POST /backup/object/list HTTP/1.1");
  // The quote in the prefix must be escaped in the JSON, and the hash below covers the escaped
  // bytes.
  EXPECT_TRUE(requests[1].bytes.ends_with("\r\n\r\n{\"prefix\":\"a\\\"b/\"}")) << requests[1].bytes;
  EXPECT_EQ(host_signature::parse_authorization(list.authorization)->fields.body_sha256,
            sha256_hex("{\"prefix\":\"a\\\"b/\"}"));
}

}  // namespace qm::backup::host_transport_signing_test
