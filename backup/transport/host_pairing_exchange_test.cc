#include "backup/transport/host_pairing_exchange.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "platform/random.h"
#include "testing/process/program.h"

namespace qm::backup::host_pairing_exchange_test {

using namespace qm::host_pairing_short;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of_text(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of_bytes(std::span<const std::uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// One "STATUS BODY" line read as the channel's reply.
std::expected<Bytes, PairingFailure> reply_of_line(const std::optional<std::string>& line) {
  if (!line) return std::unexpected(PairingFailure::NoAnswer);
  // The space is required even when the body is empty: "403 " gives status 403 and no bytes.
  // Without one, npos + 1 wraps to 0 and the whole line becomes the body. `stoi` throws if the
  // line does not start with a number.
  const auto space = line->find(' ');
  const int status = std::stoi(line->substr(0, space));
  return status_reply(static_cast<std::uint16_t>(status), bytes_of_text(line->substr(space + 1)));
}

// The Python host behind a channel: each body goes to it as a line, its
// line comes back as the reply; hello hands back the pin the host was given.
class PythonHostChannel final : public PairingChannel {
 public:
  // The password, pin and sealed text are passed as hex because arguments end at a zero byte, and
  // `kPassword` holds one. The sealed texts also include a newline and a byte that is not UTF-8.
  PythonHostChannel(const Bytes& password, const CertificatePin& pin, std::string_view sealed,
                    std::string_view mode)
      : pin_(pin),
        python_({"/usr/bin/python3", QM_PAIRING_HOST_A, to_hex(password), to_hex(pin.bytes),
                 to_hex(bytes_of_text(sealed)), std::string(mode)},
                {}) {}

  std::expected<HelloReply, PairingFailure> hello(std::span<const std::uint8_t> body) override {
    // Recorded before the write, so a test can still look at the body when the host gives no
    // answer.
    bodies.push_back(text_of_bytes(body));
    python_.write_line(bodies.back());
    auto reply = reply_of_line(python_.read_line());
    if (!reply) return std::unexpected(reply.error());
    return HelloReply{std::move(*reply), pin_};
  }

  std::expected<Bytes, PairingFailure> confirm(const CertificatePin& pin,
                                               std::span<const std::uint8_t> body) override {
    // The confirmation has to go out under the same pin that `hello` returned. EXPECT is used
    // because ASSERT needs a function returning void.
    EXPECT_EQ(pin, pin_);
    bodies.push_back(text_of_bytes(body));
    python_.write_line(bodies.back());
    return reply_of_line(python_.read_line());
  }

  std::string stderr_text() { return python_.stderr_text(); }

  std::vector<std::string> bodies;

 private:
  CertificatePin pin_;
  qm::testing::ChildProcess python_;
};

const Bytes kPassword = {0xc3, 0x5a, 0x00, 0x7e, 0x19};
// Differs from `kPassword` in the lowest bit of the last byte, so the wrong-code cases rest on a
// single bit.
const Bytes kOtherPassword = {0xc3, 0x5a, 0x00, 0x7e, 0x18};

struct Sealed {
  CertificatePin pin;       // the host's certificate as hello saw it
  CertificatePin code_pin;  // the one the long code carries
  Bytes secret;
  std::string code;
};

Sealed sealed_code() {
  Sealed s;
  // The two pins are drawn separately, so a client that returned the captured pin in place of the
  // sealed one would fail the comparison.
  random_bytes(s.pin.bytes);
  random_bytes(s.code_pin.bytes);
  s.secret.resize(32);
  random_bytes(s.secret);
  auto details = PairingDetails::make("192.0.2.7:8443", s.code_pin, SecretBytes(s.secret));
  EXPECT_TRUE(details.has_value());
  s.code = std::string(host_pairing::render_code(*details).text());
  return s;
}

TEST(PairingExchange, YieldsExactlyTheDetailsTheHostSealed) {
  for (const std::string_view mode : {"honest", "array"}) {
    SCOPED_TRACE(mode);
    const Sealed s = sealed_code();
    PythonHostChannel channel(kPassword, s.pin, s.code, mode);
    const auto details = host_pairing_short::exchange(channel, kPassword);
    ASSERT_TRUE(details.has_value()) << static_cast<int>(details.error()) << channel.stderr_text();
    EXPECT_EQ(details->address(), "192.0.2.7:8443");
    EXPECT_EQ(details->pin(), s.code_pin);  // the sealed pin, not the captured one
    EXPECT_EQ(to_hex(details->shared_secret().bytes()), to_hex(s.secret));

    // One hello and one confirm, no repeats. The ASSERT also guards the indexing below.
    ASSERT_EQ(channel.bodies.size(), 2u);
    // 42 is the hex of 'B', the side byte of the client's SPAKE2 message.
    EXPECT_TRUE(channel.bodies[0].starts_with(R"({"client_msg":"42)"));
    // 66 hex digits are 33 bytes: the side byte and a 32-byte point.
    EXPECT_EQ(channel.bodies[0].size(), std::string(R"({"client_msg":""})").size() + 66);
    // The session id comes back escaped as JSON, unchanged.
    EXPECT_TRUE(channel.bodies[1].starts_with(
        R"({"session_id":"session \"1\" \\ é","client_confirmation":")"))
        << channel.bodies[1];
    EXPECT_TRUE(channel.bodies[1].ends_with(R"("})"));
  }
}

TEST(PairingExchange, TheHostsAnswersEndInTheirFailures) {
  struct Case {
    const char* name;
    Bytes password;  // ours; the host's is kPassword
    std::string mode;
    std::string sealed;  // empty: a long code
    PairingFailure expected;
  };
  // With a wrong password the outcome depends on how the host replies: 401, 403 and 404 mean a
  // refusal, 409 does not, and a 200 leaves the client to notice the bad confirmation itself. The
  // last three rows use the right password and the honest mode, so their NotUnderstood concerns
  // the unsealed text, not the keys.
  const std::vector<Case> cases = {
      {"wrong code, 401", kOtherPassword, "refuse-401", "", PairingFailure::Refused},
      {"wrong code, 403", kOtherPassword, "honest", "", PairingFailure::Refused},
      {"wrong code, 404", kOtherPassword, "refuse-404", "", PairingFailure::Refused},
      {"wrong code, 409", kOtherPassword, "refuse-409", "", PairingFailure::NotUnderstood},
      {"wrong code, 200", kOtherPassword, "answer-anyway", "", PairingFailure::ConfirmationFailed},
      {"altered bundle", kPassword, "alter-bundle", "", PairingFailure::ConfirmationFailed},
      {"a recovery code", kPassword, "honest", "QMRC01\n1: ABCD EFGH JK\n",
       PairingFailure::NotUnderstood},
      {"garbage", kPassword, "honest", "not a pairing code", PairingFailure::NotUnderstood},
      {"not UTF-8", kPassword, "honest", "QMPR01-\xff", PairingFailure::NotUnderstood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sealed s = sealed_code();
    PythonHostChannel channel(kPassword, s.pin, c.sealed.empty() ? s.code : c.sealed, c.mode);
    const auto details = host_pairing_short::exchange(channel, c.password);
    ASSERT_FALSE(details.has_value());
    EXPECT_EQ(details.error(), c.expected) << channel.stderr_text();
  }
}

// A host scripted reply by reply, for what the Python host never sends.
class ScriptedChannel final : public PairingChannel {
 public:
  ScriptedChannel(std::string hello, std::string confirm)
      : hello_(std::move(hello)), confirm_(std::move(confirm)) {}
  // Scripted bodies are returned as already accepted, so `status_reply` plays no part in these
  // tests. The pin is the same default value for every reply.
  std::expected<HelloReply, PairingFailure> hello(std::span<const std::uint8_t>) override {
    return HelloReply{bytes_of_text(hello_), CertificatePin{}};
  }
  std::expected<Bytes, PairingFailure> confirm(const CertificatePin&,
                                               std::span<const std::uint8_t>) override {
    // Shows whether the exchange stopped after hello or went on to send a confirmation.
    ++confirms;
    return bytes_of_text(confirm_);
  }
  int confirms = 0;

 private:
  std::string hello_, confirm_;
};

TEST(PairingExchange, AHelloReplyThatDoesNotReadIsNotUnderstood) {
  // A genuine side A message, so each bad reply below can differ from a good one in a single
  // respect.
  const Bytes host_point = [] {
    auto host = spake2_start(Spake2Side::A, kPassword);
    return Bytes(host->message.begin(), host->message.end());
  }();
  const std::string good = to_hex(host_point);
  Bytes off_curve = host_point;
  // A changed encoding can happen to be another valid point, so byte 2 is counted up until
  // libsodium rejects the result. Byte 0, the side, stays correct, which leaves the point as the
  // only fault.
  off_curve[1] ^= 0x01;
  while (crypto_core_ed25519_is_valid_point(off_curve.data() + 1)) ++off_curve[2];
  const auto hello = [](std::string_view msg) {
    return R"({"host_msg":")" + std::string(msg) + R"(","session_id":"s"})";
  };
  // The first five break `host_msg` and the rest break the JSON around it: a repeated member, a
  // number for the session id, trailing text, a missing member, a short array and an empty body.
  // The "zz" case keeps the full 66 characters, so its length cannot be what gets it refused.
  const std::vector<std::string> replies = {
      hello(good.substr(2)),             // 32 bytes
      hello("42" + good.substr(2)),      // the client's side
      hello(to_hex(off_curve)),          // no valid point
      hello(good + "0"),                 // odd hex
      hello(good.substr(0, 64) + "zz"),  // not hex
      R"({"host_msg":")" + good + R"(","host_msg":")" + good + R"(","session_id":"s"})",
      R"({"host_msg":")" + good + R"(","session_id":7})",
      hello(good) + " x",
      R"({"session_id":"s"})",
      R"(["s"])",
      "",
  };
  for (const std::string& reply : replies) {
    ScriptedChannel channel(reply, "{}");
    const auto details = host_pairing_short::exchange(channel, kPassword);
    ASSERT_FALSE(details.has_value()) << reply;
    EXPECT_EQ(details.error(), PairingFailure::NotUnderstood) << reply;
    // A hello that cannot be read must end the attempt before anything derived from the password's
    // keys is sent.
    EXPECT_EQ(channel.confirms, 0) << reply;
  }
  // The same member read in either case, unknown members skipped, and the
  // array form: the attempt goes on to confirm (which then fails).
  std::string upper = good;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& reply :
       {R"({"x":[1,{"y":2}],"host_msg":")" + upper + R"(","session_id":"s"} )",
        R"([")" + good + R"(","s"])"}) {
    // "00" is well-formed hex for one byte but cannot match a real confirmation. Getting
    // ConfirmationFailed instead of NotUnderstood therefore shows that the hello reply was
    // accepted.
    ScriptedChannel channel(reply, R"({"host_confirmation":"00","sealed_bundle":"00"})");
    const auto details = host_pairing_short::exchange(channel, kPassword);
    EXPECT_EQ(channel.confirms, 1) << reply;
    ASSERT_FALSE(details.has_value());
    EXPECT_EQ(details.error(), PairingFailure::ConfirmationFailed) << reply;
  }
}

TEST(PairingExchange, StatusesAndBodies) {
  const std::string not_recorded = R"({"code":"pairing_not_recorded"})";
  struct Case {
    int status;
    std::string body;
    std::optional<PairingFailure> expected;
  };
  // Only 200 passes a body through; 201 and 204 are failures too. The `pairing_not_recorded` code
  // changes the result for 500 and 503, but not for 404 or 507, where the status decides alone. It
  // must be the value of a `code` member: the same word inside an array is ignored.
  for (const Case& c :
       std::vector<Case>{{200, "\x01\x02", std::nullopt},
                         {201, "", PairingFailure::NotUnderstood},
                         {204, "", PairingFailure::NotUnderstood},
                         {400, "", PairingFailure::NotUnderstood},
                         {401, "", PairingFailure::Refused},
                         {403, "", PairingFailure::Refused},
                         {404, not_recorded, PairingFailure::Refused},
                         {500, "", PairingFailure::NotUnderstood},
                         {500, R"({"code":"host_failed"})", PairingFailure::NotUnderstood},
                         {500, not_recorded, PairingFailure::NotRecorded},
                         {503, not_recorded, PairingFailure::NotRecorded},
                         {500, "[\"pairing_not_recorded\"]", PairingFailure::NotUnderstood},
                         {507, not_recorded, PairingFailure::HostOutOfSpace},
                         {507, "", PairingFailure::HostOutOfSpace}}) {
    const auto reply = status_reply(static_cast<std::uint16_t>(c.status), bytes_of_text(c.body));
    if (!c.expected) {
      EXPECT_EQ(reply, (Bytes{1, 2}));
    } else {
      EXPECT_EQ(reply, std::unexpected(*c.expected)) << c.status << " " << c.body;
    }
  }
  // Bytes become two lower-case digits each, so 0x0f keeps its leading zero.
  EXPECT_EQ(hello_body(Bytes{0x42, 0xab, 0x0f}), R"({"client_msg":"42ab0f"})");
  // The argument ends in a real newline, while the raw string expects a backslash followed by n,
  // so this checks the escaping of control characters as well as quotes and backslashes.
  EXPECT_EQ(confirm_body("a\"b\\c\n", Bytes{0xde, 0xad}),
            R"({"session_id":"a\"b\\c\n","client_confirmation":"dead"})");
}

}  // namespace qm::backup::host_pairing_exchange_test
