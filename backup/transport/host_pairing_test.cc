/*
 * Tests the long pairing code, the typed text that carries an address, a certificate pin and a
 * shared secret. Valid details go through render_code and parse_code and must come back equal,
 * also after the changes people make when typing. Since PairingDetails::make refuses values
 * outside its limits, codes with bad fields are built by hand: payload_of lays out the fields and
 * code_of adds check, padding and symbols. Refusals are compared through outcome, which turns a
 * result into its reason text or "read".
 */
#include "backup/transport/host_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/format/recovery_codec.h"
#include "backup/objects/errors/destination.h"
#include "platform/random.h"

namespace qm::backup::host_pairing_test {

using Bytes = std::vector<std::uint8_t>;

Bytes random_of(std::size_t size) {
  Bytes bytes(size);
  random_bytes(bytes);
  return bytes;
}

CertificatePin random_pin() {
  CertificatePin pin;
  random_bytes(pin.bytes);
  return pin;
}

// The message after << is evaluated only when the expectation fails, so error() is not touched on
// a good result. After a failure value() throws and ends the test.
PairingDetails details(std::string address, const CertificatePin& pin, const Bytes& secret) {
  auto made = PairingDetails::make(std::move(address), pin, SecretBytes(secret));
  EXPECT_TRUE(made.has_value()) << made.error().display();
  return std::move(made.value());
}

// The reason a refusal carries, or "read".
std::string outcome(const std::expected<PairingDetails, SvcFileError>& read) {
  if (read) return "read";
  // The lookup gives null for any other kind of error; the "another error" prefix then keeps the
  // text from matching an expected reason.
  const auto* unavailable = read.error().get<svc_error::DestinationUnavailable>();
  return unavailable ? unavailable->reason : "another error: " + read.error().display();
}

void expect_same(const PairingDetails& got, const PairingDetails& want) {
  EXPECT_EQ(got.address(), want.address());
  EXPECT_EQ(got.pin(), want.pin());
  // Comparing inside EXPECT_TRUE means a mismatch reports only false, not the bytes of the
  // secrets.
  EXPECT_TRUE(got.shared_secret() == want.shared_secret());
}

// A code over payload bytes of the test's making (check, padding and
// symbols as a code has them), with version characters `version`.
std::string code_of(Bytes payload, std::string_view version = "01") {
  // The check covers the payload before padding and is appended as three bytes, highest first, so
  // padding lies outside it.
  const std::uint32_t crc = recovery::crc24(payload);
  payload.insert(payload.end(),
                 {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                  static_cast<std::uint8_t>(crc)});
  // Five bytes are 40 bits, exactly eight 5-bit symbols, so the length is rounded up to a multiple
  // of five. For example 83 payload bytes and 3 of check make 86, padded to 90, which gives 144
  // symbols.
  payload.resize((payload.size() + 4) / 5 * 5, 0);
  Bytes values(payload.size() / 5 * 8);
  recovery::encode_base32(payload, values);
  std::string text = "QMPR" + std::string(version);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The dash comes before each group, including the first, so it also separates the version from
    // the data and none trails at the end.
    if (i % 8 == 0) text += '-';
    text += recovery::kAlphabet[values[i]];
  }
  return text;
}

// Payload fields as a code lays them out.
Bytes payload_of(const Bytes& address, const CertificatePin& pin, const Bytes& secret) {
  // Address and secret each have a one-byte length in front, while the pin has none because its
  // size is fixed. The cast would wrap above 255; the longest address used here is 129 bytes.
  Bytes out{static_cast<std::uint8_t>(address.size())};
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), pin.bytes.begin(), pin.bytes.end());
  out.push_back(static_cast<std::uint8_t>(secret.size()));
  out.insert(out.end(), secret.begin(), secret.end());
  return out;
}

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(HostPairing, RandomDetailsRoundTrip) {
  // The sizes include the accepted limits, 1 and 128 bytes of address and 16 and 255 of secret.
  // The last address has two-byte UTF-8 characters, so its byte count differs from its character
  // count.
  const struct {
    std::string address;
    std::size_t secret;
  } cases[] = {
      {"1", 16},
      {std::string(128, 'a'), 32},
      {"[fd12:3456::1]:9443", 255},
      {"192.168.1.20:9443", 32},
      {"\u00e9t\u00e9:1", 16},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(c.address + " / " + std::to_string(c.secret));
      const PairingDetails sent = details(c.address, random_pin(), random_of(c.secret));
      const PairingCode code = host_pairing::render_code(sent);
      ASSERT_TRUE(code.text().starts_with("QMPR01-"));
      const auto read = host_pairing::parse_code(code.text());
      ASSERT_TRUE(read.has_value()) << outcome(read);
      expect_same(*read, sent);
    }
  }
}

TEST(HostPairing, SizeOfACodeFollowsItsGroups) {
  const PairingDetails sent = details("192.168.100.20:94", random_pin(), random_of(32));
  const PairingCode code = host_pairing::render_code(sent);
  // The payload is 1 + 17 + 32 + 1 + 32 = 83 bytes, which becomes 144 symbols. With the
  // 7-character head and 17 dashes between 18 groups that makes 7 + 144 + 17 = 168.
  EXPECT_EQ(code.text().size(), 168u);
  // 18 groups of eight after the head, every one complete.
  for (std::size_t at = 7; at < code.text().size(); at += 9) {
    EXPECT_EQ(code.text().substr(at, 8).find('-'), std::string_view::npos);
    // The last group ends the text, so there is no dash to look at after it.
    if (at + 8 < code.text().size()) {
      EXPECT_EQ(code.text()[at + 8], '-');
    }
  }
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a signed char can hold, hence
  // the cast through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Index 0 counts as a multiple, so the separator also lands in front of the text, and once more at
// the end.
std::string spread(const std::string& text, std::string_view between, std::size_t every) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % every == 0) out += between;
    out += text[i];
  }
  return out + std::string(between);
}

// The data part with every "0" typed as "O" and every "1" as "l".
std::string look_alikes(const std::string& code) {
  // The first seven characters stay as they are. In a code without dashes that is the head plus
  // the first data symbol, which is then left unswapped.
  std::string out = code.substr(0, 7);
  for (const char c : code.substr(7)) out += c == '0' ? 'O' : c == '1' ? 'l' : c;
  return out;
}

TEST(HostPairing, ReadsWhatPeopleTypeAlike) {
  for (int round = 0; round < 10; ++round) {
    const PairingDetails sent = details("10.0.0.52:9443", random_pin(), random_of(32));
    const std::string code(host_pairing::render_code(sent).text());
    std::string no_dashes = code;
    std::erase(no_dashes, '-');
    // Between them the variants change case, drop the dashes, break groups at odd places with
    // spaces, line ends, tabs and the non-ASCII space U+3000, and swap look-alikes. Each must
    // still give the same details.
    const std::string variants[] = {
        lower(code),
        no_dashes,
        spread(code, " ", 3),
        spread(no_dashes, "\r\n", 11),
        spread(code, "\t \u3000", 7),
        look_alikes(code),
        "  " + lower(look_alikes(no_dashes)) + "\n",
    };
    for (const auto& text : variants) {
      SCOPED_TRACE(text);
      const auto read = host_pairing::parse_code(text);
      ASSERT_TRUE(read.has_value()) << outcome(read);
      expect_same(*read, sent);
    }
  }
}

// The code with the symbol at data index `index` replaced by another.
std::string with_symbol_changed(std::string code, std::size_t index) {
  // Skips the 7-character head and one dash for each full group before the symbol: index 40 is at
  // 7 + 40 + 5 = 52, and index 143 at 7 + 143 + 17 = 167, the last character of a 168-character
  // code.
  const std::size_t at = 7 + index + index / 8;
  // Z becomes Y and everything else becomes Z, so the symbol is sure to differ from the one it
  // replaces.
  code[at] = code[at] == 'Z' ? 'Y' : 'Z';
  return code;
}

TEST(HostPairing, RefusesWithTheFirstFaultFound) {
  using namespace host_pairing;
  const CertificatePin pin = random_pin();
  const Bytes secret = random_of(32);
  const Bytes address = text_bytes("10.0.0.52:9443");
  // A 14-byte address gives 80 payload bytes, 83 with the check and 85 padded, so this code has
  // 136 symbols.
  const std::string good = code_of(payload_of(address, pin, secret));
  // 17-byte address, 32-byte secret: 86 bytes and 4 of padding, so the
  // last symbol covers padding bits only.
  const std::string padded = code_of(payload_of(text_bytes("192.168.100.20:94"), pin, secret));
  Bytes inside_pin = payload_of(address, pin, secret);
  // Keeps the length byte, the address and 20 of the pin's 32 bytes. code_of computes the check
  // over what is left, so the refusal comes from the missing field and not from damage.
  inside_pin.resize(1 + address.size() + 20);
  // Cut by more than the check and padding bytes that follow it, which a
  // zero-padded code's first (unpadded) check position takes in.
  Bytes inside_secret = payload_of(address, pin, secret);
  // The length byte still promises 32 bytes of secret while only 22 remain.
  inside_secret.resize(inside_secret.size() - 10);
  // The head, one whole group with its dash, and four more symbols: 8 + 4 = 12 data symbols.
  std::string twelve_symbols = good.substr(0, 7 + 9 + 4);

  // Rows built by code_of carry a matching check, so a bad field is reached and named by its own
  // reason, while rows edited afterwards fail as damaged unless only padding changed. The version
  // is read with the same look-alikes as the data, so "Ol" counts as 01, and 00 is accepted too.
  // The limits are tested on both sides, such as 128 against 129 address bytes and 16 against 15
  // of secret.
  const struct {
    std::string name, text;
    std::string_view reason;
  } cases[] = {
      {"a good code", good, "read"},
      {"a short code", "QMPS1-ABCDE-FGHJK", kNotPairingCode},
      {"a recovery code", "QMRC01\n1: ABCD-EFGH-JK", kRecoveryCode},
      {"three characters", "QMP", kNotPairingCode},
      {"nothing", "", kNotPairingCode},
      {"the prefix alone", "QMPR", kTruncated},
      {"one version character", "QMPR0", kTruncated},
      {"version 02", code_of(payload_of(address, pin, secret), "02"), kNewerVersion},
      {"version 10", code_of(payload_of(address, pin, secret), "10"), kNewerVersion},
      {"version 00", code_of(payload_of(address, pin, secret), "00"), "read"},
      {"version O1", code_of(payload_of(address, pin, secret), "Ol"), "read"},
      {"version U1", code_of(payload_of(address, pin, secret), "U1"), kVersionUnreadable},
      {"a U in the data", good.substr(0, 20) + "U" + good.substr(21), kDamaged},
      {"a non-ASCII character in the data", good.substr(0, 20) + "\u00e9" + good.substr(21),
       kDamaged},
      {"12 data symbols", twelve_symbols, kTruncated},
      {"no data symbols", "QMPR01-", kTruncated},
      {"a symbol changed over the address", with_symbol_changed(good, 3), kDamaged},
      {"a symbol changed over the pin", with_symbol_changed(good, 40), kDamaged},
      {"the last symbol of the check changed", with_symbol_changed(padded, 136), kDamaged},
      {"a symbol changed over padding only", with_symbol_changed(padded, 143), "read"},
      {"address length 0", code_of(payload_of({}, pin, secret)), kAddressUnusable},
      {"address length 129", code_of(payload_of(Bytes(129, 'a'), pin, secret)), kAddressUnusable},
      {"address length 128", code_of(payload_of(Bytes(128, 'a'), pin, secret)), "read"},
      {"address not UTF-8", code_of(payload_of({'1', 0xff, ':', '1'}, pin, secret)),
       kAddressNotText},
      {"secret of 15 bytes", code_of(payload_of(address, pin, random_of(15))), kSecretUnusable},
      {"secret of 16 bytes", code_of(payload_of(address, pin, random_of(16))), "read"},
      {"secret of 0 bytes", code_of(payload_of(address, pin, {})), kSecretUnusable},
      {"payload ending inside the pin", code_of(inside_pin), kTruncated},
      {"payload ending inside the secret", code_of(inside_secret), kTruncated},
      {"address length past the payload", code_of({100, 'a', 'b'}), kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(host_pairing::parse_code(c.text)), c.reason);
  }
  // The table compares bare reasons; this pins the full sentence that display() builds around one.
  const auto refused = host_pairing::parse_code("QMPR");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "backup destination is unavailable: the pairing code is truncated");
}

TEST(HostPairing, PaddingSymbolChangeReadsTheSameDetails) {
  const PairingDetails sent = details("192.168.100.20:94", random_pin(), random_of(32));
  const std::string code(host_pairing::render_code(sent).text());
  // The table above shows only that such a code is accepted; here the details read from it must
  // also equal those sent.
  const auto read = host_pairing::parse_code(with_symbol_changed(code, 143));
  ASSERT_TRUE(read.has_value()) << outcome(read);
  expect_same(*read, sent);
}

TEST(HostPairing, DetailsAreMadeOnlyWhenTheCodeCanCarryThem) {
  using namespace host_pairing;
  // make must refuse with the same reasons as parse_code. A 256-byte secret can only be tested
  // here, because its size does not fit the one-byte length of a payload; 255 is the largest that
  // does.
  const struct {
    std::string name, address;
    std::size_t secret;
    std::string_view reason;
  } cases[] = {
      {"empty address", "", 32, kAddressUnusable},
      {"129-byte address", std::string(129, 'a'), 32, kAddressUnusable},
      {"address not UTF-8", "10.0.0.1:\xff", 32, kAddressNotText},
      {"15-byte secret", "10.0.0.1:1", 15, kSecretUnusable},
      {"256-byte secret", "10.0.0.1:1", 256, kSecretUnusable},
      {"128-byte address, 255-byte secret", std::string(128, 'a'), 255, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        outcome(PairingDetails::make(c.address, random_pin(), SecretBytes(random_of(c.secret)))),
        c.reason);
  }
}

}  // namespace qm::backup::host_pairing_test
