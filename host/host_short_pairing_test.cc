// The host's side of pairing by short code, in process: this program's own
// side B plays the client (the outside side B is in host_peer_pairing_test),
// and a clock the test moves stands in for the host's.
#include "host/host_short_pairing.h"

#include <gtest/gtest.h>

#include "backup/transport/host_pairing_exchange.h"
#include "platform/hex.h"
#include "testing/test_support.h"

namespace qm::host::host_short_pairing_test {

using namespace qm::host_pairing_short;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kPassword = {0x11, 0x22, 0x33, 0x44, 0x55};
const CertificatePin kPin = [] {
  CertificatePin pin{};
  for (std::size_t i = 0; i < pin.bytes.size(); ++i) pin.bytes[i] = static_cast<std::uint8_t>(i);
  return pin;
}();
constexpr std::string_view kLongCode = "QMPR01-THE-HANDED-CODE";

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One client attempt, step by step: its hello body, then (from the host's
// hello answer) its keys and confirm body.
class Client {
 public:
  explicit Client(const Bytes& password = kPassword)
      : state_(spake2_start(Spake2Side::B, password).value()) {}

  std::string hello_body() const { return host_pairing_short::hello_body(state_.message); }

  // Reads the host's hello answer; false when it is not a 200 that reads.
  bool take_hello(const PairingAnswer& answer) {
    if (answer.status != 200) return false;
    const auto hello =
        read_hello({reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size()});
    if (!hello) return false;
    session_ = hello->session_id;
    const Bytes host_message = from_hex(hello->host_msg).value();
    const auto k = spake2_finish(state_, host_message);
    if (!k) return false;
    context_ = transcript(kPin, state_.message, host_message);
    keys_ = derive_keys(*k, context_);
    return true;
  }
  std::string confirm_body() const {
    return host_pairing_short::confirm_body(session_, keys_.confirm_client_to_host.bytes());
  }
  // The long code a 200 confirm answer seals, checked as the client checks
  // it; nothing when it does not hold.
  std::optional<std::string> opened(const PairingAnswer& answer) const {
    if (answer.status != 200) return std::nullopt;
    const auto reply = read_confirm(
        {reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size()});
    if (!reply || !verify_host_confirmation(keys_, from_hex(reply->host_confirmation).value())) {
      return std::nullopt;
    }
    const auto plain = open_bundle(keys_, context_, from_hex(reply->sealed_bundle).value());
    if (!plain) return std::nullopt;
    return text_of(plain->bytes());
  }
  const std::string& session() const { return session_; }

 private:
  Spake2State state_;
  std::string session_;
  std::vector<std::uint8_t> context_;
  PairingKeys keys_;
};

class ShortPairing : public ::testing::Test {
 protected:
  ShortCodePairing& host(std::chrono::seconds lifetime = ShortCodePairing::kDefaultLifetime) {
    host_.emplace(
        SecretBytes(kPassword), kPin, lifetime, clock_,
        [this]() -> std::expected<HandedPairing, PairingWriteError> {
          ++made_;
          if (failing_) return std::unexpected(*failing_);
          return HandedPairing{"pairing-" + std::to_string(made_),
                               PairingCode(SecretBytes::from_text(kLongCode))};
        },
        [this](const std::string& line) { log_ += line + "\n"; });
    return *host_;
  }
  // The confirm answer of a whole attempt of a new client.
  PairingAnswer pair_answer() {
    Client client;
    EXPECT_TRUE(client.take_hello(host_->hello(client.hello_body())));
    return host_->confirm(client.confirm_body());
  }
  // A whole attempt of `client`; the long code it opened, if any.
  std::optional<std::string> pair(Client client = Client()) {
    if (!client.take_hello(host_->hello(client.hello_body()))) return std::nullopt;
    return client.opened(host_->confirm(client.confirm_body()));
  }

  testing::ManualClock clock_;
  std::optional<ShortCodePairing> host_;
  int made_ = 0;
  std::optional<PairingWriteError> failing_;
  std::string log_;
};

TEST_F(ShortPairing, ACodeCompletesOnePairingAndSealsItsLongCode) {
  ShortCodePairing& pairing = host();
  Client client;
  const PairingAnswer hello = pairing.hello(client.hello_body());
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_TRUE(hello.body.starts_with(R"({"host_msg":")")) << hello.body;
  ASSERT_TRUE(client.take_hello(hello));
  EXPECT_EQ(client.session().size(), 32u);
  const PairingAnswer confirm = pairing.confirm(client.confirm_body());
  EXPECT_TRUE(confirm.body.starts_with(R"({"host_confirmation":")")) << confirm.body;
  EXPECT_EQ(client.opened(confirm), kLongCode);
  EXPECT_EQ(made_, 1);
  EXPECT_NE(log_.find("short-code pairing completed: pairing pairing-1"), std::string::npos)
      << log_;

  // Spent: the same confirmation again, and a new attempt, find no code.
  EXPECT_EQ(pairing.confirm(client.confirm_body()).status, 404);
  Client again;
  EXPECT_EQ(pairing.hello(again.hello_body()).status, 404);
  EXPECT_EQ(made_, 1);
}

TEST_F(ShortPairing, AWrongConfirmationIsRefusedAndSpendsTheCode) {
  ShortCodePairing& pairing = host();
  Client wrong(Bytes{0x11, 0x22, 0x33, 0x44, 0x56});
  Client right;
  ASSERT_TRUE(wrong.take_hello(pairing.hello(wrong.hello_body())));
  ASSERT_TRUE(right.take_hello(pairing.hello(right.hello_body())));
  EXPECT_EQ(pairing.confirm(wrong.confirm_body()).status, 403);
  // The right code, in a session opened before the guess, is refused too.
  EXPECT_EQ(pairing.confirm(right.confirm_body()).status, 404);
  EXPECT_EQ(pairing.hello(Client().hello_body()).status, 404);
  EXPECT_EQ(made_, 0);
  EXPECT_NE(log_.find("refused"), std::string::npos);
}

TEST_F(ShortPairing, SessionsAndCodesLiveTheirTime) {
  ShortCodePairing& pairing = host(300s);
  Client late;
  ASSERT_TRUE(late.take_hello(pairing.hello(late.hello_body())));
  clock_.advance(ShortCodePairing::kSessionLifetime);
  EXPECT_EQ(pairing.confirm(late.confirm_body()).status, 404) << "the session is past its minute";
  // The code outlives the session: a new attempt still pairs, up to the
  // code's last moment.
  clock_.advance(300s - ShortCodePairing::kSessionLifetime - 1s);
  Client last;
  ASSERT_TRUE(last.take_hello(pairing.hello(last.hello_body())));
  clock_.advance(1s);
  EXPECT_EQ(pairing.confirm(last.confirm_body()).status, 404) << "the code is past its time";
  EXPECT_EQ(pairing.hello(Client().hello_body()).status, 404);
  EXPECT_EQ(made_, 0);
}

TEST_F(ShortPairing, RefusalsThatAreNoGuessLeaveTheCodeLive) {
  ShortCodePairing& pairing = host();
  Client client;
  const std::string point =
      client.hello_body().substr(std::string_view(R"({"client_msg":")").size(), 66);
  std::string upper = point;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    bool hello;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"not JSON", true, "client_msg", 400},
      {"empty", true, "", 400},
      {"repeated member", true,
       R"({"client_msg":")" + point + R"(","client_msg":")" + point + R"("})", 400},
      {"not a string", true, R"({"client_msg":42})", 400},
      {"text after the value", true, R"({"client_msg":")" + point + R"("} x)", 400},
      {"missing member", true, R"({"client":")" + point + R"("})", 400},
      {"not hex", true, R"({"client_msg":")" + point.substr(0, 64) + R"(zz"})", 400},
      {"odd hex", true, R"({"client_msg":")" + point.substr(0, 65) + R"("})", 400},
      {"32 bytes", true, R"({"client_msg":")" + point.substr(2) + R"("})", 400},
      {"side A's byte", true, R"({"client_msg":"41)" + point.substr(2) + R"("})", 400},
      {"no point", true, R"({"client_msg":"42)" + std::string(64, 'f') + R"("})", 400},
      {"confirm not JSON", false, "{", 400},
      {"confirm bad hex", false, R"({"session_id":"x","client_confirmation":"0g"})", 400},
      {"confirm repeated", false,
       R"({"session_id":"x","session_id":"y","client_confirmation":"00"})", 400},
      {"confirm unknown session", false, R"({"session_id":"x","client_confirmation":"00"})", 404},
  };
  for (const Case& c : cases) {
    const PairingAnswer answer = c.hello ? pairing.hello(c.body) : pairing.confirm(c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
  }
  // Hex is read in either case; the code was not spent by any of the above.
  const PairingAnswer hello = pairing.hello(R"({"client_msg":")" + upper + R"("})");
  ASSERT_TRUE(client.take_hello(hello)) << hello.body;
  EXPECT_EQ(client.opened(pairing.confirm(client.confirm_body())), kLongCode);
}

TEST_F(ShortPairing, TheOldestSessionMakesRoomAndAFailedStoreKeepsTheCode) {
  ShortCodePairing& pairing = host();
  std::vector<Client> clients(ShortCodePairing::kSessionLimit + 1);
  for (Client& client : clients) {
    ASSERT_TRUE(client.take_hello(pairing.hello(client.hello_body())));
    clock_.advance(1ms);
  }
  EXPECT_EQ(pairing.confirm(clients[0].confirm_body()).status, 404);

  // A pairing the host could not record is refused as such, 507 when its
  // disk is full; the client was given nothing, so the code stays live.
  failing_ = PairingWriteError{"writing a pairing secret: no storage space", true};
  const PairingAnswer full = pairing.confirm(clients[1].confirm_body());
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, R"({"code":"pairing_not_recorded"})");
  failing_ = PairingWriteError{"writing a pairing secret: permission denied", false};
  const PairingAnswer denied = pair_answer();
  EXPECT_EQ(denied.status, 500);
  EXPECT_EQ(denied.body, R"({"code":"pairing_not_recorded"})");
  EXPECT_NE(log_.find("could not be recorded: writing a pairing secret: no storage space"),
            std::string::npos)
      << log_;
  failing_.reset();
  EXPECT_EQ(pair(), kLongCode) << "the client proved the code; the host failed it";
  EXPECT_EQ(pair(), std::nullopt) << "and it pairs once";
}

TEST(ShortPairingText, LifetimesReadAsTheyShow) {
  EXPECT_EQ(host_short_pairing::lifetime_text(600s), "10 minutes");
  EXPECT_EQ(host_short_pairing::lifetime_text(60s), "1 minute");
  EXPECT_EQ(host_short_pairing::lifetime_text(90s), "90 seconds");
  EXPECT_EQ(host_short_pairing::lifetime_text(1s), "1 second");
}

}  // namespace qm::host::host_short_pairing_test
