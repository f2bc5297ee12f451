#include "backup/transport/host_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "svc-file/errors/destination.h"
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
  ChildProcess child({"sh", "-c", command}, {});
  std::string output;
  while (auto line = child.read_line()) output += *line + "\n";
  const int status = child.wait();
  return {status, output};
}

// A self-signed P-256 certificate and its key, made by the openssl program.
struct CertificateFiles {
  std::filesystem::path cert, key;
};

CertificateFiles self_signed(const testing::TempDir& dir, const std::string& name) {
  CertificateFiles files{dir / (name + ".pem"), dir / (name + ".key")};
  const Ran made = shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-subj /CN=" + name + " -days 2 -keyout " + files.key.string() +
                         " -out " + files.cert.string() + " 2>&1");
  EXPECT_EQ(made.status, 0) << made.output;
  return files;
}

// The pin as the openssl program computes it: SHA-256 over the DER form.
CertificatePin oracle_pin(const std::filesystem::path& cert) {
  const Ran digest =
      shell("openssl x509 -in " + cert.string() + " -outform der | openssl dgst -sha256 -r");
  EXPECT_EQ(digest.status, 0);
  const auto pin = fingerprint::parse_hex(digest.output.substr(0, 64));
  EXPECT_TRUE(pin.has_value()) << digest.output;
  return pin.value_or(CertificatePin{});
}

// `openssl s_server` on a loopback port of its own choosing, for one
// connection.
class SServer {
 public:
  SServer(const CertificateFiles& files, std::vector<std::string> options)
      : child_(arguments(files, std::move(options)), {}) {
    while (auto line = child_.read_line()) {
      if (line->starts_with("ACCEPT 127.0.0.1:")) {
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(17)));
        return;
      }
    }
    ADD_FAILURE() << "s_server did not start: " << child_.stderr_text();
  }
  std::uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> arguments(const CertificateFiles& files,
                                            std::vector<std::string> options) {
    std::vector<std::string> argv = {"openssl",          "s_server", "-accept", "127.0.0.1:0",
                                     "-naccept",         "1",        "-cert",   files.cert.string(),
                                     "-key",             files.key.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

struct Handshake {
  bool completed = false;
  bool refused_certificate = false;
};

// One client handshake with `config` to 127.0.0.1:port, no server name.
Handshake handshake(const HostTlsConfig& config, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Handshake result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    SSL* session = SSL_new(config.context());
    SSL_set_fd(session, fd);
    result.completed = SSL_connect(session) == 1;
    result.refused_certificate = host_tls::refused_certificate(session);
    if (result.completed) SSL_shutdown(session);
    SSL_free(session);
  } else {
    ADD_FAILURE() << "no connection to port " << port;
  }
  ::close(fd);
  return result;
}

HostTlsConfig pinned(const CertificatePin& pin) {
  auto config = host_tls::client_config(pin);
  EXPECT_TRUE(config.has_value());
  return std::move(config.value());
}

class HostTlsAgainstSServer : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  CertificateFiles host_ = self_signed(dir_, "host");
  CertificateFiles other_ = self_signed(dir_, "other");
};

TEST_F(HostTlsAgainstSServer, PinnedConfigurationAcceptsExactlyThePinnedLeaf) {
  const CertificatePin right = oracle_pin(host_.cert);
  const CertificatePin wrong = oracle_pin(other_.cert);
  const struct {
    std::string name;
    std::vector<std::string> server;
    CertificatePin pin;
    bool completed, refused;
  } cases[] = {
      {"TLS 1.3, right pin", {"-tls1_3"}, right, true, false},
      {"TLS 1.2, right pin", {"-tls1_2"}, right, true, false},
      {"TLS 1.3, another pin", {"-tls1_3"}, wrong, false, true},
      {"TLS 1.2, another pin", {"-tls1_2"}, wrong, false, true},
      {"TLS 1.1 only, right pin", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, right, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server(host_, c.server);
    const Handshake got = handshake(pinned(c.pin), server.port());
    EXPECT_EQ(got.completed, c.completed);
    EXPECT_EQ(got.refused_certificate, c.refused);
  }
}

TEST_F(HostTlsAgainstSServer, CapturingConfigurationRecordsTheLastLeafsPin) {
  auto capturing = host_tls::capturing_config();
  ASSERT_TRUE(capturing.has_value());
  EXPECT_EQ(capturing->captured->get(), std::nullopt);
  {
    SServer server(host_, {});
    EXPECT_TRUE(handshake(*capturing->config, server.port()).completed);
  }
  EXPECT_EQ(capturing->captured->get(), oracle_pin(host_.cert));
  {
    SServer server(other_, {});
    EXPECT_TRUE(handshake(*capturing->config, server.port()).completed);
  }
  EXPECT_EQ(capturing->captured->get(), oracle_pin(other_.cert));
}

TEST(HostTls, VerifiersRefuseALeafSentWithAChain) {
  const std::vector<std::uint8_t> leaf = {0x30, 0x03, 0x02, 0x01, 0x07};
  const CertificatePin pin = fingerprint::of_der(leaf);
  const PinnedCertificateVerifier pinned(pin);
  EXPECT_TRUE(pinned.check_server_certificate(leaf, 0));
  EXPECT_FALSE(pinned.check_server_certificate(leaf, 1));

  auto slot = std::make_shared<CapturedPinSlot>();
  const CapturingCertificateVerifier capturing(slot);
  EXPECT_FALSE(capturing.check_server_certificate(leaf, 2));
  EXPECT_EQ(slot->get(), std::nullopt);
  EXPECT_TRUE(capturing.check_server_certificate(leaf, 0));
  EXPECT_EQ(slot->get(), pin);
}

TEST(HostTls, DiagnosticFormsShowPinsInDisplayForm) {
  CertificatePin pin;
  pin.bytes.fill(0xab);
  const std::string shown = fingerprint::to_hex(pin);
  EXPECT_EQ(PinnedCertificateVerifier(pin).debug(),
            "PinnedCertificateVerifier { expected: \"" + shown +
                "\", provider: \"OpenSSL default provider\" }");
  auto slot = std::make_shared<CapturedPinSlot>();
  const CapturingCertificateVerifier capturing(slot);
  EXPECT_EQ(capturing.debug(),
            "CapturingCertificateVerifier { captured: None, provider: \"OpenSSL default provider\" }");
  slot->store(pin);
  EXPECT_EQ(capturing.debug(), "CapturingCertificateVerifier { captured: Some(\"" + shown +
                                   "\"), provider: \"OpenSSL default provider\" }");
}

}  // namespace qm::backup::host_tls_test
