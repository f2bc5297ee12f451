/*
 * Runs the network channel against scripted TLS peers on real connections. The first tests call
 * hello and confirm directly and check how statuses, certificates and pins turn into results. The
 * later ones run a whole exchange, with the test playing the host's side of SPAKE2, and then pair
 * from typed text. Each peer answers from a fixed list of steps, so the number of steps has to
 * match the requests a test expects to get through.
 */
#include "backup/transport/host_pairing_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/transport/host_pairing_short.h"
#include "platform/hex.h"
#include "testing/backup/tls_certificates.h"
#include "testing/backup/tls_peer.h"

namespace qm::backup::host_pairing_channel_test {

using namespace qm::host_pairing_short;
using qm::testing::CertificateKit;
using qm::testing::http_response;
using qm::testing::PeerStep;
using qm::testing::ScriptedTlsPeer;
using qm::testing::TlsIdentity;
using Bytes = std::vector<std::uint8_t>;

// The peer's answer is scripted and does not depend on the request, so a minimal body will do.
const Bytes kBody = {'{', '}'};

CertificatePin pin_of(const TlsIdentity& identity) {
  return fingerprint::of_der(identity.leaf_der());
}

// Joins scheme and address directly, the form HostPairingChannel expects, without going through
// the endpoint check that pair uses.
HostPairingChannel channel_to(const ScriptedTlsPeer& peer) {
  return HostPairingChannel("https://" + peer.address());
}

TEST(PairingChannel, HelloReadsTheStatusAndCapturesTheLoneLeaf) {
  const TlsIdentity& leaf = CertificateKit::shared().self_signed();
  struct Case {
    int status;
    // Empty means that hello succeeds with the body and the pin.
    std::optional<PairingFailure> expected;
  };
  // 201 stands beside 500 to show that 200 alone counts as success, not the whole 2xx range.
  for (const Case& c : std::vector<Case>{{200, std::nullopt},
                                         {404, PairingFailure::Refused},
                                         {401, PairingFailure::Refused},
                                         {500, PairingFailure::NotUnderstood},
                                         {201, PairingFailure::NotUnderstood}}) {
    SCOPED_TRACE(c.status);
    // A new peer for each case, with one scripted step for the one request.
    ScriptedTlsPeer peer(leaf, {PeerStep::reply_and_close(http_response(c.status, "hi"))});
    HostPairingChannel channel = channel_to(peer);
    const auto reply = channel.hello(kBody);
    if (c.expected) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.expected);
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->body, (Bytes{'h', 'i'}));
      // The captured pin must equal one computed separately from the leaf's DER bytes.
      EXPECT_EQ(reply->pin, pin_of(leaf));
    }
  }
}

TEST(PairingChannel, HelloWithoutALoneLeafOrAnAnswerIsNoAnswer) {
  // This peer would answer 200, so the NoAnswer below comes from its certificate chain and not
  // from the status.
  ScriptedTlsPeer chained(CertificateKit::shared().chained_leaf(),
                          {PeerStep::reply_and_close(http_response(200, "{}"))});
  // Covers the other way to fail: the connection closes with no reply at all.
  ScriptedTlsPeer silent(CertificateKit::shared().leaf(), {PeerStep::close_before_answer()});
  for (ScriptedTlsPeer* peer : {&chained, &silent}) {
    HostPairingChannel channel = channel_to(*peer);
    const auto reply = channel.hello(kBody);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), PairingFailure::NoAnswer);
  }
  EXPECT_TRUE(chained.requests().empty());  // refused in the handshake
}

TEST(PairingChannel, ConfirmTrustsOnlyTheCapturedPin) {
  const TlsIdentity& first = CertificateKit::shared().self_signed();
  const TlsIdentity& second = CertificateKit::shared().second_self_signed();
  // Two steps for two confirms with the right pin: the first gives the body, the second shows that
  // a 403 is still read as Refused and not as NotSecure.
  ScriptedTlsPeer peer(first, {PeerStep::reply_and_close(http_response(200, "ok")),
                               PeerStep::reply_and_close(http_response(403))});
  // Scripted to answer 200, so the failure expected from it can only come from the pin.
  ScriptedTlsPeer other(second, {PeerStep::reply_and_close(http_response(200, "ok"))});

  HostPairingChannel channel = channel_to(peer);
  EXPECT_EQ(channel.confirm(pin_of(first), kBody), (Bytes{'o', 'k'}));
  EXPECT_EQ(channel.confirm(pin_of(first), kBody), std::unexpected(PairingFailure::Refused));

  HostPairingChannel impostor = channel_to(other);
  EXPECT_EQ(impostor.confirm(pin_of(first), kBody), std::unexpected(PairingFailure::NotSecure));
  // No request was recorded, so the confirmation body did not reach a host with the wrong
  // certificate.
  EXPECT_TRUE(other.requests().empty());
}

// The exchange over the network against a host whose side A the test plays:
// its message is fixed before the client speaks, so the scripted peer can
// answer hello; the recorded confirm request is then checked against the
// keys side A derives.
TEST(PairingChannel, TheBodiesGoOutExactlyWithAnEmptyAuthorization) {
  // The five raw password bytes go straight to the exchange; no typed code is involved here.
  const Bytes password = {1, 2, 3, 4, 5};
  const TlsIdentity& leaf = CertificateKit::shared().self_signed();
  auto host = spake2_start(Spake2Side::A, password);
  ASSERT_TRUE(host.has_value());
  const std::string hello_reply =
      R"({"host_msg":")" + to_hex(host->message) + R"(","session_id":"s-\u00e9"})";
  // The 403 ends the attempt after confirm, so the test needs no host confirmation and no sealed
  // bundle.
  ScriptedTlsPeer peer(leaf, {PeerStep::reply_and_close(http_response(200, hello_reply)),
                              PeerStep::reply_and_close(http_response(403))});
  HostPairingChannel channel = channel_to(peer);
  const auto details = host_pairing_short::exchange(channel, password);
  ASSERT_FALSE(details.has_value());
  EXPECT_EQ(details.error(), PairingFailure::Refused);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Builds the complete expected request, headers included, so that an extra header or a changed
  // order fails the comparison.
  const auto request = [&](std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + peer.address() +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nAuthorization: \r\n\r\n" + std::string(body);
  };
  const std::string hello_prefix = R"({"client_msg":")";
  const auto at = requests[0].bytes.find(hello_prefix);
  ASSERT_NE(at, std::string::npos);
  // The client's message is 33 bytes, hence 66 hex digits. It is not known beforehand, so it is
  // cut from the request, which is then rebuilt around it and compared whole.
  const std::string client_hex = requests[0].bytes.substr(at + hello_prefix.size(), 66);
  EXPECT_EQ(requests[0].bytes, request(kHelloPath, hello_prefix + client_hex + R"("})"));
  const Bytes client = from_hex(client_hex).value();
  // from_hex reads either case, so encoding the bytes again is what shows that the digits went out
  // in lower case.
  EXPECT_EQ(to_hex(client), client_hex);  // lower case

  const auto k = spake2_finish(*host, client);
  ASSERT_TRUE(k.has_value());
  // Side A has to use the same pin and the same two messages in the same order, client before
  // host, as the exchange does; otherwise the confirmations would differ.
  const PairingKeys keys = derive_keys(*k, transcript(pin_of(leaf), client, host->message));
  EXPECT_EQ(requests[1].bytes,
            request(kConfirmPath, R"({"session_id":"s-é","client_confirmation":")" +
                                      to_hex(keys.confirm_client_to_host.bytes()) + R"("})"));
}

TEST(PairingChannel, PairRefusesWhatItCannotUseBeforeConnecting) {
  const std::array<std::uint8_t, kPasswordBytes> password = {9, 8, 7, 6, 5};
  const std::string code(render_code(password).text());
  // Two steps, meant for the two addresses at the end; the refused rows must not use them up.
  ScriptedTlsPeer peer(CertificateKit::shared().self_signed(),
                       {PeerStep::reply_and_close(http_response(404)),
                        PeerStep::reply_and_close(http_response(404))});
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string address, code;
    PairingFailure expected;
  };
  // Each row has one fault: the first two pair a good address with a bad code, the others a good
  // code with an address that cannot be used.
  for (const Case& c : std::vector<Case>{
           {peer.address(), "QMPS1-ABCDE-FGHJ", PairingFailure::CodeUnreadable},
           {peer.address(), "QMPR01-ABCDEFGH", PairingFailure::CodeUnreadable},
           {"http://" + peer.address(), code, PairingFailure::NoAnswer},
           {"ftp://" + peer.address(), code, PairingFailure::NoAnswer},
           {"https://" + peer.address() + "/pair", code, PairingFailure::NoAnswer},
           {"", code, PairingFailure::NoAnswer},
           {"localhost:" + port, code, PairingFailure::NoAnswer},
       }) {
    EXPECT_EQ(host_pairing_short::pair(c.address, c.code), std::unexpected(c.expected))
        << c.address << " " << c.code;
  }
  // Counts connections rather than requests, so even a handshake without a request would fail
  // this.
  EXPECT_EQ(peer.connections(), 0);

  // A bare address and one after "https://" both reach the host.
  for (const std::string& address : {peer.address(), "https://" + peer.address()}) {
    // Refused can only come from the scripted 404, which proves that the request arrived.
    EXPECT_EQ(host_pairing_short::pair(address, code), std::unexpected(PairingFailure::Refused));
  }
  // One request per address: after a refused hello, no confirm follows.
  EXPECT_EQ(peer.requests().size(), 2u);
}

}  // namespace qm::backup::host_pairing_channel_test
