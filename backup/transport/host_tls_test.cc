/*
 * Runs real TLS handshakes over loopback to check which server certificates the client
 * configurations accept, and how a refusal differs from other failures. Most tests start a
 * LoopbackServer, either a scripted peer or the openssl program, connect with handshake() and
 * compare the resulting pair of flags with one of three expected outcomes. Running both kinds of
 * server keeps the results from resting on one server's behaviour, and pins are also checked
 * against those the openssl program computes. The last two tests call the verifiers directly,
 * without a connection.
 */
#include "backup/transport/host_tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/objects/errors/destination.h"
#include "backup/transport/host_address.h"
#include "platform/fs.h"
#include "testing/backup/tls_certificates.h"
#include "testing/backup/tls_peer.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::backup::host_tls_test {

using testing::ChildProcess;

// The exit status of a command run through the shell, and what it wrote.
struct Ran {
  int status;
  std::string output;
};

Ran shell(const std::string& command) {
  // The output is read to its end before the wait: a child blocked on a full pipe would not exit.
  ChildProcess child({"sh", "-c", command}, {});
  std::string output;
  while (auto line = child.read_line()) output += *line + "\n";
  const int status = child.wait();
  return {status, output};
}

// The pin as the openssl program computes it from the leaf's PEM file: the
// SHA-256 of its DER form.
CertificatePin oracle_pin(const testing::TlsIdentity& identity) {
  const testing::TempDir dir;
  identity.write_files(dir.path());
  const Ran digest = shell("openssl x509 -in " + (dir / "leaf.pem").string() +
                           " -outform der | openssl dgst -sha256 -r");
  EXPECT_EQ(digest.status, 0);
  // With -r, dgst prints the digest first and the input's name after it; a SHA-256 digest is 32
  // bytes, so 64 hex digits. Shorter output just gives a shorter string here, since substr from 0
  // does not throw.
  const auto pin = fingerprint::parse_hex(digest.output.substr(0, 64));
  EXPECT_TRUE(pin.has_value()) << digest.output;
  // A failed expectation does not stop the function, so a default pin stands in and the caller's
  // comparison still runs.
  return pin.value_or(CertificatePin{});
}

CertificatePin pin_of(const testing::TlsIdentity& identity) {
  return fingerprint::of_der(identity.leaf_der());
}

// `openssl s_server` on a loopback port of its own choosing, presenting
// `identity` (with its chain, if any) for one connection.
class SServer {
 public:
  SServer(const testing::TlsIdentity& identity, testing::PeerTlsVersions versions)
      : child_(arguments(identity, versions, dir_), {}) {
    while (auto line = child_.read_line()) {
      if (line->starts_with("ACCEPT 127.0.0.1:")) {
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(17)));
        return;
      }
    }
    // Reached when the output ends without an ACCEPT line; port_ then stays 0.
    ADD_FAILURE() << "s_server did not start: " << child_.stderr_text();
  }
  std::uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> arguments(const testing::TlsIdentity& identity,
                                            testing::PeerTlsVersions versions,
                                            const testing::TempDir& dir) {
    identity.write_files(dir.path());
    std::vector<std::string> argv = {"openssl",  "s_server",
                                     "-accept",  "127.0.0.1:0",
                                     "-naccept", "1",
                                     "-cert",    (dir / "leaf.pem").string(),
                                     "-key",     (dir / "key.pem").string()};
    // The flag is added just for an identity with a chain, so that a lone leaf goes out with
    // nothing after it, as the verifiers demand.
    if (!identity.chain().empty()) {
      argv.insert(argv.end(), {"-cert_chain", (dir / "chain.pem").string()});
    }
    switch (versions) {
      case testing::PeerTlsVersions::tls12_to_13:
        break;
      case testing::PeerTlsVersions::tls12_only:
        argv.push_back("-tls1_2");
        break;
      case testing::PeerTlsVersions::tls13_only:
        argv.push_back("-tls1_3");
        break;
      case testing::PeerTlsVersions::tls11_only:
        // OpenSSL 3 allows TLS 1.1 at security level 0 alone. Without this cipher string the
        // server itself could not speak it, and the case would fail for a reason other than the
        // client's minimum version.
        argv.insert(argv.end(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
        break;
    }
    return argv;
  }
  // Must stay declared before child_: members are initialised in this order, and child_'s
  // initialiser writes the certificate files into this directory.
  testing::TempDir dir_;
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

enum class ServerKind { scripted_peer, s_server };

// One loopback TLS server of either kind, for one handshake.
class LoopbackServer {
 public:
  LoopbackServer(ServerKind kind, const testing::TlsIdentity& identity,
                 testing::PeerTlsVersions versions = testing::PeerTlsVersions::tls12_to_13) {
    if (kind == ServerKind::scripted_peer) {
      // The step list is empty because these tests need nothing beyond the handshake.
      peer_.emplace(identity, std::vector<testing::PeerStep>{},
                    testing::PeerOptions{.versions = versions});
    } else {
      s_server_.emplace(identity, versions);
    }
  }
  std::uint16_t port() const { return peer_ ? peer_->port() : s_server_->port(); }

 private:
  // The constructor fills exactly one of these two, and port() relies on that: when peer_ is empty
  // it reads s_server_ without a check.
  std::optional<testing::ScriptedTlsPeer> peer_;
  std::optional<SServer> s_server_;
};

std::string kind_name(ServerKind kind) {
  return kind == ServerKind::scripted_peer ? "scripted peer" : "openssl s_server";
}

// What one handshake came to. The two flags are kept apart because a handshake that did not
// complete may have been refused by the verifier or may have failed for another cause; the stream
// operator lets a failed expectation print both.
struct Handshake {
  bool completed = false;
  bool refused_certificate = false;

  friend bool operator==(const Handshake&, const Handshake&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Handshake& h) {
    return out << "{completed " << h.completed << ", refused " << h.refused_certificate << "}";
  }
};

constexpr Handshake kAccepted{true, false};
constexpr Handshake kNotPinned{false, true};
// Neither completed nor marked by the verifier, as when client and server share no protocol
// version and no certificate is ever judged.
constexpr Handshake kFailedOtherwise{false, false};

// One client handshake with `config` to 127.0.0.1:port, no server name.
Handshake handshake(const HostTlsConfig& config, const StoredAddress& host) {
  // Large enough for an IPv4 or an IPv6 address; to_sockaddr gives the size that connect needs.
  sockaddr_storage to;
  const socklen_t size = host.to_sockaddr(to);
  const UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), size) != 0) {
    ADD_FAILURE() << "no connection to " << host.text();
    // This value equals kFailedOtherwise, so without the recorded failure a case expecting that
    // outcome would pass with no connection made.
    return {};
  }
  // SSL_set_fd does not take over the descriptor, so UniqueFd still closes it. Being declared
  // later, the session is freed first, while its socket is still open.
  const std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(config.context()), SSL_free);
  SSL_set_fd(session.get(), fd.get());
  Handshake result;
  result.completed = SSL_connect(session.get()) == 1;
  // Read whether or not the handshake completed, since a refusal shows up on a failed one, and
  // before the session is freed.
  result.refused_certificate = host_tls::refused_certificate(session.get());
  // Sends the closing alert without waiting for the server's. OpenSSL does not allow it on a
  // session whose handshake failed, hence the condition.
  if (result.completed) SSL_shutdown(session.get());
  return result;
}

Handshake handshake(const HostTlsConfig& config, std::uint16_t port) {
  return handshake(config, StoredAddress(IpAddress(IpAddress::V4{127, 0, 0, 1}), port));
}

HostTlsConfig pinned(const CertificatePin& pin) {
  auto config = host_tls::client_config(pin);
  EXPECT_TRUE(config.has_value());
  // If the configuration could not be built, value() throws and ends the test here.
  return std::move(config.value());
}

constexpr ServerKind kServerKinds[] = {ServerKind::scripted_peer, ServerKind::s_server};

TEST(HostTls, PinnedConfigurationAcceptsExactlyThePinnedLoneLeaf) {
  using testing::PeerTlsVersions;
  const auto& kit = testing::CertificateKit::shared();
  // Ten cases, run against both kinds of server. The TLS 1.1 case has the right pin yet fails
  // unmarked, because the client's minimum is 1.2. The chained case also has the right pin, but
  // the intermediate after the leaf gets it refused. The expired and other-name cases show that
  // dates and names play no part.
  const struct {
    std::string name;
    const testing::TlsIdentity& server;
    PeerTlsVersions versions;
    CertificatePin pin;
    Handshake expected;
  } cases[] = {
      {"TLS 1.2 and 1.3, right pin", kit.leaf(), PeerTlsVersions::tls12_to_13, pin_of(kit.leaf()),
       kAccepted},
      {"TLS 1.2 only, right pin", kit.leaf(), PeerTlsVersions::tls12_only, pin_of(kit.leaf()),
       kAccepted},
      {"TLS 1.3 only, right pin", kit.leaf(), PeerTlsVersions::tls13_only, pin_of(kit.leaf()),
       kAccepted},
      {"TLS 1.1 only, right pin", kit.leaf(), PeerTlsVersions::tls11_only, pin_of(kit.leaf()),
       kFailedOtherwise},
      {"another pin", kit.leaf(), PeerTlsVersions::tls12_to_13, pin_of(kit.second_self_signed()),
       kNotPinned},
      {"another pin, TLS 1.2", kit.leaf(), PeerTlsVersions::tls12_only, pin_of(kit.self_signed()),
       kNotPinned},
      {"another CA's leaf", kit.other_ca_leaf(), PeerTlsVersions::tls12_to_13, pin_of(kit.leaf()),
       kNotPinned},
      {"right leaf sent with its intermediate", kit.chained_leaf(), PeerTlsVersions::tls12_to_13,
       pin_of(kit.chained_leaf()), kNotPinned},
      {"expired self-signed, right pin", kit.expired_self_signed(), PeerTlsVersions::tls12_to_13,
       pin_of(kit.expired_self_signed()), kAccepted},
      {"leaf for another name, right pin", kit.other_name_leaf(), PeerTlsVersions::tls12_to_13,
       pin_of(kit.other_name_leaf()), kAccepted},
  };
  for (const ServerKind kind : kServerKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind_name(kind) + ": " + c.name);
      // Each case gets a new server, because s_server is started to take one connection.
      const LoopbackServer server(kind, c.server, c.versions);
      // The temporary configuration lives until the whole expression ends, so its verifier is
      // still there when the handshake calls it.
      EXPECT_EQ(handshake(pinned(c.pin), server.port()), c.expected);
    }
  }
}

TEST(HostTls, PinsEqualTheOpensslOracles) {
  const auto& kit = testing::CertificateKit::shared();
  // The chained identity is included to show that its pin comes from the leaf alone; the oracle
  // hashes just leaf.pem.
  for (const auto* identity : {&kit.leaf(), &kit.expired_self_signed(), &kit.chained_leaf()}) {
    EXPECT_EQ(pin_of(*identity), oracle_pin(*identity));
  }
}

TEST(HostTls, CapturingConfigurationRecordsTheLastLoneLeafsPin) {
  const auto& kit = testing::CertificateKit::shared();
  for (const ServerKind kind : kServerKinds) {
    SCOPED_TRACE(kind_name(kind));
    auto capturing = host_tls::capturing_config();
    ASSERT_TRUE(capturing.has_value());
    // One configuration and one slot go through all three handshakes below, which is what makes
    // each later result show replacement or the lack of it.
    const auto& config = *capturing->config;
    EXPECT_EQ(capturing->captured->get(), std::nullopt);
    {
      const LoopbackServer server(kind, kit.self_signed());
      EXPECT_EQ(handshake(config, server.port()), kAccepted);
    }
    EXPECT_EQ(capturing->captured->get(), oracle_pin(kit.self_signed()));
    {
      const LoopbackServer server(kind, kit.second_self_signed());
      EXPECT_EQ(handshake(config, server.port()), kAccepted);
    }
    EXPECT_EQ(capturing->captured->get(), oracle_pin(kit.second_self_signed()));
    {
      const LoopbackServer server(kind, kit.chained_leaf());
      EXPECT_EQ(handshake(config, server.port()), kNotPinned);
    }
    // The chained leaf was refused before anything was stored, so the slot still holds the pin of
    // the second server.
    EXPECT_EQ(capturing->captured->get(), pin_of(kit.second_self_signed()));
  }
}

// One shared configuration serves handshakes on many threads at once, over
// IPv4 and IPv6 alike.
TEST(HostTls, SharedPinnedConfigurationServesConcurrentHandshakes) {
  const auto& kit = testing::CertificateKit::shared();
  const auto shared = host_tls::pinned_config(pin_of(kit.leaf()));
  ASSERT_TRUE(shared.has_value());
  for (const auto family : {testing::PeerFamily::ipv4, testing::PeerFamily::ipv6}) {
    const testing::ScriptedTlsPeer peer(kit.leaf(), {}, {.family = family});
    const auto address = StoredAddress::parse(peer.address());
    ASSERT_TRUE(address.has_value()) << peer.address();
    constexpr int kThreads = 6;
    // Sized before the threads start, so each writes its own element and the vector does not move;
    // no lock is needed.
    std::vector<Handshake> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference, which holds because the threads are joined before those locals leave scope
      // and before the results are read.
      threads.emplace_back([&, i] { results[i] = handshake(**shared, *address); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, kAccepted) << peer.address();
  }
}

TEST(HostTls, VerifiersRefuseALeafSentWithAChain) {
  // The verifiers hand these bytes to fingerprint::of_der without parsing them, so five bytes can
  // stand in for a whole certificate.
  const std::vector<std::uint8_t> leaf = {0x30, 0x03, 0x02, 0x01, 0x07};
  const CertificatePin pin = fingerprint::of_der(leaf);
  const PinnedCertificateVerifier pinned(pin);
  EXPECT_TRUE(pinned.check_server_certificate(leaf, 0));
  // Same leaf and same pin as the line above; the count alone turns the answer.
  EXPECT_FALSE(pinned.check_server_certificate(leaf, 1));

  auto slot = std::make_shared<CapturedPinSlot>();
  const CapturingCertificateVerifier capturing(slot);
  // The refusal comes first, while the slot is still empty; after an accepted leaf, the next check
  // could not show that nothing was stored.
  EXPECT_FALSE(capturing.check_server_certificate(leaf, 2));
  EXPECT_EQ(slot->get(), std::nullopt);
  EXPECT_TRUE(capturing.check_server_certificate(leaf, 0));
  EXPECT_EQ(slot->get(), pin);
}

TEST(HostTls, DiagnosticFormsShowPinsInDisplayForm) {
  CertificatePin pin;
  pin.bytes.fill(0xab);
  // The expected texts are built with to_hex, so this test fixes the layout around the pin and not
  // the pin's own display form.
  const std::string shown = fingerprint::to_hex(pin);
  EXPECT_EQ(PinnedCertificateVerifier(pin).debug(),
            "PinnedCertificateVerifier { expected: \"" + shown +
                "\", provider: \"OpenSSL default provider\" }");
  auto slot = std::make_shared<CapturedPinSlot>();
  const CapturingCertificateVerifier capturing(slot);
  EXPECT_EQ(
      capturing.debug(),
      "CapturingCertificateVerifier { captured: None, provider: \"OpenSSL default provider\" }");
  // The same verifier now prints the pin, because debug() reads the slot at each call and keeps no
  // copy.
  slot->store(pin);
  EXPECT_EQ(capturing.debug(), "CapturingCertificateVerifier { captured: Some(\"" + shown +
                                   "\"), provider: \"OpenSSL default provider\" }");
}

}  // namespace qm::backup::host_tls_test
