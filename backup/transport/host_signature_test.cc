// The paired host's request signature against Python's hmac and hashlib
// (testing/backup/peers/host_client.py), for a table of requests.
#include "backup/transport/host_signature.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "testing/backup/python_host_client.h"

namespace qm::transport::host_signature_test {

// Both sides build the string and the signature on their own from the same inputs. Comparing the
// string first tells a difference in layout from one in the HMAC.
TEST(HostSignature, StringToSignAndSignatureEqualPythons) {
  struct Case {
    std::string secret_hex, method, path, ts, nonce, body;
  };
  const std::string nonce = "0123456789abcdef4123812345678901";
  // The secrets are 32, 16, 100 and 16 bytes long. The one of 100 bytes exceeds SHA-256's 64-byte
  // block, so HMAC hashes it down first, a path the shorter keys do not take.
  const Case cases[] = {
      {std::string(64, 'a'), "GET", "/backup/space", "1700000000", nonce, ""},
      {std::string(32, '0'), "POST", "/backup/object/put/a/b.c_d~e-f", "1", nonce,
       "body\nwith lines"},
      {std::string(200, 'f'), "POST", "/backup/object/list", "9999999999", nonce,
       R"({"prefix":"x/"})"},
      {"000102030405060708090a0b0c0d0e0f", "GET",
       "/backup/object/get/.quillmark-backup-destination.json", "1734220800", std::string(32, 'b'),
       ""},
  };
  testing::PythonHostClient peer;
  for (const Case& c : cases) {
    // The digest is taken here, while the peer is sent the body itself, so the last line of the
    // signed string compares the two hashes as well.
    const HostSignedFields fields{c.ts, c.nonce, sha256_hex(c.body)};
    const auto secret = *from_hex(c.secret_hex);
    const nlohmann::json python = peer.call({{"op", "sign"},
                                             {"secret", c.secret_hex},
                                             {"method", c.method},
                                             {"path", c.path},
                                             {"ts", std::stoll(c.ts)},
                                             {"nonce", c.nonce},
                                             {"body", c.body}});
    EXPECT_EQ(host_signature::string_to_sign(c.method, c.path, fields),
              python["string_to_sign"].get<std::string>());
    EXPECT_EQ(to_hex(host_signature::signature(secret, c.method, c.path, fields)),
              python["sig"].get<std::string>());
  }
}

TEST(HostSignature, AuthorizationReadsBackAndNothingElseDoes) {
  const HostSignedFields fields{"1700000000", std::string(32, 'c'), sha256_hex("")};
  Sha256Digest sig{};
  // 0xab gives a signature text of "ab" 32 times. Its last character is the letter "b", which the
  // upper-case entry below turns into "B", changing nothing but the case.
  sig.fill(0xab);
  const std::string value = host_signature::authorization(fields, sig);
  // The layout is spelled out here, so a change made to the writer and the parser alike is still
  // noticed.
  EXPECT_EQ(value, "Quillmark1-HMAC-SHA256 ts=1700000000, nonce=" + std::string(32, 'c') +
                       ", body=" + sha256_hex("") + ", sig=" + to_hex(sig));
  const auto read = host_signature::parse_authorization(value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fields.nonce, fields.nonce);
  EXPECT_EQ(read->signature, to_hex(sig));
  // The rest of a valid value after the timestamp, so that an entry built on it is wrong only in
  // its scheme, spacing or timestamp.
  const std::string tail =
      ", nonce=" + fields.nonce + ", body=" + fields.body_sha256 + ", sig=" + to_hex(sig);
  // The lengths miss by one: a timestamp of 20 digits where 19 are allowed, a nonce of 31 instead
  // of 32, and an added comma that makes the signature 65 characters long.
  for (const std::string& bad : {
           std::string("Quillmark1-HMAC-SHA256  ts=1") + tail,  // two spaces
           std::string("quillmark1-hmac-sha256 ts=1") + tail,   // scheme case
           std::string("Quillmark1-HMAC-SHA256 ts=") + tail,    // no digits
           std::string("Quillmark1-HMAC-SHA256 ts=-1") + tail,
           std::string("Quillmark1-HMAC-SHA256 ts=12345678901234567890") + tail,
           std::string("Quillmark1-HMAC-SHA256 ts=1, nonce=") + std::string(31, 'c') +
               ", body=" + fields.body_sha256 + ", sig=" + to_hex(sig),
           value.substr(0, value.size() - 1) + "B",  // upper-case digit
           value + ",",
           std::string("Quillmark1-HMAC-SHA256"),
           std::string(),
       }) {
    EXPECT_FALSE(host_signature::parse_authorization(bad)) << bad;
  }
}

}  // namespace qm::transport::host_signature_test
