// The scripted TLS peer and its certificates, checked with a plain OpenSSL
// client on loopback.
#include "testing/backup/tls_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "testing/test_support.h"

namespace qm::testing::tls_peer_test {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A stateless deleter type gives the owning unique_ptr a default constructor. Client needs that
// for ssl_, which starts out null and is filled by reset() in the constructor body; a
// function-pointer deleter would have to be passed in up front.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A blocking TCP connection to the peer, with a receive time-out.
UniqueFd connect_tcp(const ScriptedTlsPeer& peer, std::chrono::milliseconds receive_limit = 5s) {
  // host() gives the bare literal, without the brackets address() adds, so this comparison is
  // enough to choose the family.
  bool v6 = peer.host() == "::1";
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Splits milliseconds into whole seconds and leftover microseconds, since tv_usec must stay
  // below 1,000,000: 5s becomes {5, 0} and 300ms becomes {0, 300000}. A limit of zero would switch
  // the time-out off, and a read from a silent peer would then block without end.
  timeval limit{static_cast<time_t>(receive_limit.count() / 1000),
                static_cast<suseconds_t>(receive_limit.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int connected = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(peer.port());
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(peer.port());
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // EXPECT, not ASSERT: gtest's fatal assertions return void, and this function returns a
  // descriptor. After a failed connect the caller still gets the socket, and the test goes on to
  // fail at its next step.
  EXPECT_EQ(connected, 0) << std::strerror(errno);
  return fd;
}

// A plain OpenSSL client that trusts the kit's CA and checks the IP address
// it connected to.
class Client {
 public:
  // The TCP connection is made here, in the initializer list, so the peer can count it as soon as
  // a Client exists. No TLS byte is sent before handshake().
  explicit Client(const ScriptedTlsPeer& peer, int lowest = TLS1_2_VERSION, int security_level = 1,
                  std::chrono::milliseconds receive_limit = 5s)
      : context_(SSL_CTX_new(TLS_client_method())), socket_(connect_tcp(peer, receive_limit)) {
    // Only the lower bound is set. The client still offers every newer version the library
    // enables, which is how a lowest of TLS 1.2 can end in a TLS 1.3 connection.
    SSL_CTX_set_min_proto_version(context_.get(), lowest);
    SSL_CTX_set_security_level(context_.get(), security_level);
    if (security_level == 0) SSL_CTX_set_cipher_list(context_.get(), "DEFAULT:@SECLEVEL=0");
    // The store takes its own reference to the CA, so the shared kit keeps its certificate when
    // this context is freed.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()), CertificateKit::shared().ca());
    // With SSL_VERIFY_PEER and no callback, a certificate that fails verification aborts the
    // handshake, so handshake() returns false instead of leaving a result to be queried.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    // SSL_set_fd does not take ownership of the descriptor: socket_ still closes it, and SSL_free
    // leaves it open.
    SSL_set_fd(ssl_.get(), socket_.get());
    // Must come before the handshake, because the address is compared while the peer's certificate
    // is being verified. The parser wants a bare address, which is the form host() returns.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), peer.host().c_str());
  }

  bool handshake() {
    ERR_clear_error();
    // On this blocking socket a silent server makes SSL_connect fail once the receive time-out
    // passes, so false can mean a refusal or a time-out.
    return SSL_connect(ssl_.get()) == 1;
  }
  int version() const { return SSL_version(ssl_.get()); }
  // On the client side this chain includes the leaf. It is borrowed from the SSL object and must
  // not be freed.
  int certificates_sent() const { return sk_X509_num(SSL_get_peer_cert_chain(ssl_.get())); }

  bool write(std::string_view bytes) {
    ERR_clear_error();
    // Partial writes are off by default, so on a blocking socket SSL_write either sends everything
    // or fails; a short count never has to be resumed.
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Reads until `count` bytes have come, the connection ends or the receive
  // time-out passes.
  std::string read(std::size_t count) {
    std::string bytes;
    char buffer[4096];
    // Each call asks for no more than is still missing, so bytes beyond `count` stay in the SSL
    // object for the next read().
    while (bytes.size() < count) {
      ERR_clear_error();
      int n = SSL_read(ssl_.get(), buffer,
                       static_cast<int>(std::min(sizeof buffer, count - bytes.size())));
      if (n <= 0) {
        // SSL_get_error also looks at the thread's error queue, hence the clearing before each
        // SSL_read and the call right after the failure. A read that reaches `count` leaves
        // last_error_ as it was, so a test that wants to see how the connection ended must ask for
        // more bytes than the answer has.
        last_error_ = SSL_get_error(ssl_.get(), n);
        break;
      }
      ++reads_;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  int last_error() const { return last_error_; }
  int reads() const { return reads_; }

 private:
  // Members are destroyed in reverse order: the SSL goes first, then its socket, then the context.
  // Nothing calls SSL_shutdown, so a Client going out of scope closes TCP without sending
  // close_notify.
  std::unique_ptr<SSL_CTX, CtxFree> context_;
  UniqueFd socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int last_error_ = SSL_ERROR_NONE;
  int reads_ = 0;
};

// The odd capitals in the length header are deliberate input: the peer has to match header names
// without regard to case, or it would not take the body as part of the request.
std::string request(std::string_view path, std::string_view body = {}) {
  std::string text = "PUT " + std::string(path) +
                     " HTTP/1.1\r\nHost: peer\r\ncontent-LENGTH: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  return text + std::string(body);
}

const CertificateKit& kit() { return CertificateKit::shared(); }

// How an OpenSSL verification of `identity` against the kit's CA ends.
int verify(const TlsIdentity& identity) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  X509_STORE_add_cert(store.get(), kit().ca());
  // Pushing a certificate onto the stack adds no reference, so the deleter frees the stack alone.
  // sk_X509_pop_free would also release certificates the identity still owns.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  for (const X509Ptr& certificate : identity.chain())
    sk_X509_push(untrusted.get(), certificate.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), identity.leaf(), untrusted.get());
  // The return value is not needed, as the context keeps the error code, X509_V_OK on success. No
  // host or address is set, so a certificate for another name still verifies here.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TlsCertificates, EachIdentityVerifiesOrFailsAsItsNameSays) {
  EXPECT_EQ(verify(kit().leaf()), X509_V_OK);
  EXPECT_EQ(verify(kit().chained_leaf()), X509_V_OK);
  EXPECT_EQ(verify(kit().other_name_leaf()), X509_V_OK);
  // X509_cmp_current_time is negative for a time in the past and 0 on error, so "less than 0" also
  // rules out an unreadable date. Expiry needs this check of its own: verification stops at the
  // untrusted self-signed certificate before it looks at dates.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(kit().expired_self_signed().leaf())), 0);
  EXPECT_EQ(verify(kit().expired_self_signed()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(verify(kit().self_signed()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(verify(kit().other_ca_leaf()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  for (const TlsIdentity* identity :
       {&kit().leaf(), &kit().chained_leaf(), &kit().other_ca_leaf()}) {
    X509* leaf = identity->leaf();
    // These checks return 1 for a match, 0 for none and a negative number on error, so comparing
    // with exactly 1 or 0 keeps an error from passing as either result.
    EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(leaf, "::1", 0), 1);
    EXPECT_EQ(X509_check_host(leaf, "s3.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(leaf, "bucket.s3.test", 0, 0, nullptr), 1);
  }
  EXPECT_EQ(X509_check_ip_asc(kit().other_name_leaf().leaf(), "127.0.0.1", 0), 0);
  EXPECT_EQ(X509_check_host(kit().other_name_leaf().leaf(), "s3.test", 0, 0, nullptr), 0);
  EXPECT_EQ(kit().chained_leaf().chain().size(), 1u);
  EXPECT_TRUE(kit().leaf().chain().empty());
}

TEST(TlsCertificates, LeavesDifferAndTheirPemFilesReadBack) {
  EXPECT_NE(kit().self_signed().leaf_der(), kit().second_self_signed().leaf_der());
  // EVP_PKEY_eq returns 1 only for equal keys; 0 and its negative results all count as different
  // here.
  EXPECT_NE(EVP_PKEY_eq(kit().self_signed().key(), kit().second_self_signed().key()), 1);
  std::vector<std::uint8_t> der = kit().leaf().leaf_der();
  EXPECT_EQ(kit().leaf().leaf_sha256(),
            sha256(std::string_view(reinterpret_cast<const char*>(der.data()), der.size())));

  TempDir dir;
  kit().write_ca_file(dir.path() / "ca.pem");
  kit().chained_leaf().write_files(dir.path());
  std::unique_ptr<FILE, decltype(&fclose)> ca_file(fopen((dir.path() / "ca.pem").c_str(), "r"),
                                                   &fclose);
  X509Ptr ca(PEM_read_X509(ca_file.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(ca);
  EXPECT_EQ(X509_cmp(ca.get(), kit().ca()), 0);
  std::string leaf = read_file(dir.path() / "leaf.pem").value();
  EXPECT_EQ(leaf, kit().chained_leaf().leaf_pem());
  EXPECT_NE(read_file(dir.path() / "chain.pem").value().find("BEGIN CERTIFICATE"),
            std::string::npos);
  EXPECT_NE(read_file(dir.path() / "key.pem").value().find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(ScriptedTlsPeer, ServesRequestsOnOneConnectionAndRecordsThemOnBothFamilies) {
  for (PeerFamily family : {PeerFamily::ipv4, PeerFamily::ipv6}) {
    ScriptedTlsPeer peer(kit().leaf(),
                         {PeerStep::reply(http_response(200, "first")),
                          PeerStep::reply_and_close(http_response(404, "", "X-A: b\r\n"))},
                         {.family = family});
    EXPECT_EQ(peer.address(),
              (family == PeerFamily::ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(peer.port()));
    Client client(peer);
    ASSERT_TRUE(client.handshake());
    std::string first = request("/a", "0123456789");
    std::string second = request("/b");
    ASSERT_TRUE(client.write(first));
    // Read to its length: the connection stays open for the next request.
    EXPECT_EQ(client.read(43), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    ASSERT_TRUE(client.write(second));
    // The answer is 53 bytes, so asking for 1000 makes read() run on until the connection ends,
    // which is what sets last_error() for the check below.
    std::string answer = client.read(1000);
    EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nX-A: b\r\n\r\n");
    EXPECT_EQ(client.last_error(), SSL_ERROR_ZERO_RETURN);  // close_notify

    std::vector<PeerRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, first);
    EXPECT_EQ(requests[1].bytes, second);
    EXPECT_EQ(requests[0].connection, 1);
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_TRUE(requests[0].complete && requests[1].complete);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.handshakes(), 1);
    EXPECT_EQ(peer.steps_left(), 0u);
  }
}

TEST(ScriptedTlsPeer, SpeaksTheVersionsItIsLimitedTo) {
  // `version` is compared only when the handshake is accepted. The client's lowest version and
  // level vary too, because a TLS 1.1 connection needs both sides lowered.
  struct Case {
    PeerTlsVersions versions;
    int client_lowest;
    int client_level;
    bool accepted;
    int version;
  } cases[] = {
      {PeerTlsVersions::tls12_to_13, TLS1_2_VERSION, 1, true, TLS1_3_VERSION},
      {PeerTlsVersions::tls12_only, TLS1_2_VERSION, 1, true, TLS1_2_VERSION},
      {PeerTlsVersions::tls13_only, TLS1_2_VERSION, 1, true, TLS1_3_VERSION},
      {PeerTlsVersions::tls11_only, TLS1_2_VERSION, 1, false, 0},
      // OpenSSL 3 speaks TLS 1.1 at security level 0 only.
      {PeerTlsVersions::tls11_only, TLS1_1_VERSION, 0, true, TLS1_1_VERSION},
  };
  for (const Case& c : cases) {
    // An empty script is enough, since the handshake uses no step and no request is sent.
    ScriptedTlsPeer peer(kit().leaf(), {}, {.versions = c.versions});
    Client client(peer, c.client_lowest, c.client_level);
    bool accepted = client.handshake();
    EXPECT_EQ(accepted, c.accepted) << static_cast<int>(c.versions);
    if (accepted) {
      EXPECT_EQ(client.version(), c.version);
    }
  }
}

TEST(ScriptedTlsPeer, SendsTheIntermediateAfterTheLeaf) {
  ScriptedTlsPeer peer(kit().chained_leaf());
  Client client(peer);
  ASSERT_TRUE(client.handshake());
  // The leaf plus the single intermediate in its chain; the root is not sent.
  EXPECT_EQ(client.certificates_sent(), 2);
}

TEST(ScriptedTlsPeer, TricklesCutsAndClosesAsScripted) {
  // This answer is 44 bytes: 36 for the status and length lines, 2 for the blank line and 6 of
  // body. In pieces of 10 it goes out as 10, 10, 10, 10 and 4, five writes with four pauses
  // between them.
  std::string answer = http_response(200, "abcdef");
  ScriptedTlsPeer peer(kit().leaf(),
                       {PeerStep::trickle(answer, 10, 30ms), PeerStep::cut(answer, 20),
                        PeerStep::cut(answer, 7, PeerClose::notify)});
  {
    Client client(peer);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write(request("/t")));
    auto start = steady_clock::now();
    EXPECT_EQ(client.read(answer.size()), answer);
    // The pauses add up to 120 ms, but the clock starts after the request was written, when the
    // first piece may already be on its way, so the bound is a little lower.
    EXPECT_GE(steady_clock::now() - start, 100ms);  // four pauses of 30 ms
    // Each piece travels as its own TLS record and one SSL_read returns data from one record here,
    // so five pieces need at least five reads.
    EXPECT_GE(client.reads(), 5);
    // The next request on the same connection is cut after 20 bytes,
    // without close_notify.
    ASSERT_TRUE(client.write(request("/c")));
    EXPECT_EQ(client.read(1000), answer.substr(0, 20));
    EXPECT_EQ(client.last_error(), SSL_ERROR_SSL);  // an unexpected end of the stream
  }
  Client client(peer);
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write(request("/n")));
  EXPECT_EQ(client.read(1000), answer.substr(0, 7));
  EXPECT_EQ(client.last_error(), SSL_ERROR_ZERO_RETURN);
  // The script belongs to the peer, not to a connection: the first connection used two steps and
  // this second one carries on with the third.
  EXPECT_EQ(peer.requests().back().connection, 2);
}

TEST(ScriptedTlsPeer, AStalledOrUnshakenConnectionNeverAnswersAndStopDoesNotHang) {
  auto peer = std::make_unique<ScriptedTlsPeer>(
      kit().leaf(), std::vector<PeerStep>{PeerStep::no_handshake(), PeerStep::stall()});
  // The short receive limit is what ends the handshake attempt. This client has to finish before
  // the next one connects, so that it is the one that meets the no_handshake step.
  Client unshaken(*peer, TLS1_2_VERSION, 1, 300ms);
  EXPECT_FALSE(unshaken.handshake());
  Client stalled(*peer, TLS1_2_VERSION, 1, 300ms);
  ASSERT_TRUE(stalled.handshake());
  ASSERT_TRUE(stalled.write(request("/s")));
  EXPECT_EQ(stalled.read(1), "");
  EXPECT_EQ(peer->connections(), 2);
  EXPECT_EQ(peer->handshakes(), 1);
  ASSERT_TRUE(peer->wait_for_requests(1, 5s));
  auto start = steady_clock::now();
  // Both steps hold for kPeerForever and both clients are still alive, so only the stop signal can
  // end the server's threads. The bound below is on how quickly the destructor joins them.
  peer.reset();  // both connections still open on the client's side
  EXPECT_LT(steady_clock::now() - start, 2s);
}

TEST(ScriptedTlsPeer, CountsATcpConnectionNotYetAccepted) {
  ScriptedTlsPeer peer(kit().leaf());
  EXPECT_EQ(peer.connections(), 0);
  // connect() succeeds once the kernel has completed the TCP handshake, possibly before the peer's
  // thread accepts. The count must therefore include connections still waiting, or the next check
  // would depend on timing.
  UniqueFd bare = connect_tcp(peer);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.handshakes(), 0);
  EXPECT_TRUE(peer.requests().empty());
}

TEST(ScriptedTlsPeer, ResetsWhileALargeRequestIsStillBeingSent) {
  ScriptedTlsPeer peer(kit().leaf(), {PeerStep::close_while_receiving(1000)});
  // The client writes on a thread of its own with SIGPIPE blocked: this test
  // is about the peer, not about a client's signals.
  auto written = std::async(std::launch::async, [&peer] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask applies to the calling thread only, and std::launch::async provides a separate one,
    // so the test's main thread keeps its own. With SIGPIPE blocked, a write to the reset
    // connection returns an error instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    Client client(peer);
    // Returning true makes the EXPECT_FALSE below fail, so a broken handshake is not mistaken for
    // the expected failed write.
    if (!client.handshake()) return true;
    // 32 << 20 is 33,554,432 bytes, far more than the step's 1000 and meant to outlast the socket
    // buffers, so the client is still writing when the peer closes.
    return client.write(request("/big", std::string(32 << 20, 'x')));
  });
  ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(written.get());
  std::vector<PeerRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bytes, request("/big", std::string(32 << 20, 'x')).substr(0, 1000));
}

TEST(ScriptedTlsPeer, RecordsUnframedBytesUntilQuietAndClosesWhenTheScriptIsSpent) {
  // The two writes below are separate TLS records, yet they form one request as long as the gap
  // between them stays under the 100 ms of quiet.
  ScriptedTlsPeer peer(kit().leaf(), {PeerStep::record_until_quiet("late answer", 100ms)});
  {
    Client client(peer);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write("no blank line"));
    ASSERT_TRUE(client.write(" ever"));
    EXPECT_EQ(client.read(1000), "late answer");
  }
  Client client(peer);
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write(request("/spent")));
  EXPECT_EQ(client.read(1000), "");
  EXPECT_EQ(client.last_error(), SSL_ERROR_ZERO_RETURN);
  std::vector<PeerRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes, "no blank line ever");
  EXPECT_EQ(requests[1].bytes, request("/spent"));
}

TEST(ScriptedTlsPeer, RecordsARequestCutShortAsIncomplete) {
  ScriptedTlsPeer peer(kit().leaf(), {PeerStep::reply("unused")});
  {
    Client client(peer);
    ASSERT_TRUE(client.handshake());
    // The head announces 100 body bytes and 10 follow. The Client's destructor then closes the
    // socket at the end of this block, so the peer meets the end of the stream with 90 bytes
    // outstanding.
    ASSERT_TRUE(client.write("PUT /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten.."));
  }
  // The client read no answer that would show how far the peer had got, so the test must wait for
  // the record before looking at it; this also guarantees that element 0 exists.
  ASSERT_TRUE(peer.wait_for_requests(1, 5s));
  PeerRequest cut = peer.requests()[0];
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.bytes, "PUT /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten..");
}

}  // namespace qm::testing::tls_peer_test
