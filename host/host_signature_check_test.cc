// The host's signature check at chosen times: the window, the start, the
// nonces and the pairing a signature names.
#include "host/host_signature_check.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "testing/test_support.h"

namespace qm::host::host_signature_check_test {

constexpr std::int64_t kStart = 1'700'000'000;

// The defaults make a request that passes at kStart + 10 once a pairing's secret signs it, so a
// test sets only the fields it is about.
struct Signed {
  std::string method = "GET";
  std::string path = "/backup/space";
  std::int64_t ts = kStart + 10;
  std::string nonce = std::string(32, '1');
};

// Signs the digest of an empty body; the check hands that digest back without seeing a body.
std::string authorization_for(std::span<const std::uint8_t> secret, const Signed& s) {
  const HostSignedFields fields{std::to_string(s.ts), s.nonce, sha256_hex("")};
  return host_signature::authorization(fields,
                                       host_signature::signature(secret, s.method, s.path, fields));
}

class SignatureCheckTest : public ::testing::Test {
 protected:
  // The first pairing is claimed before the second is asked for, since both ids come from
  // unclaimed().
  void SetUp() override {
    auto loaded = HostPairings::load(dir_.path());
    ASSERT_TRUE(loaded);
    pairings_ = std::make_unique<HostPairings>(std::move(*loaded));
    first_ = *pairings_->unclaimed();
    ASSERT_TRUE(pairings_->claim(first_).has_value());
    second_ = *pairings_->unclaimed();
  }
  // Goes through the fixture's one check_, so nonces carry over from call to call within a test.
  std::optional<SignedRequest> check(const std::string& id, const Signed& s, std::int64_t now) {
    const SecretBytes secret = pairings_->secret(id);
    return check_.check(s.method, s.path, authorization_for(secret.bytes(), s), now, *pairings_);
  }

  testing::TempDir dir_;
  std::unique_ptr<HostPairings> pairings_;
  std::string first_, second_;
  SignatureCheck check_{kStart};
};

TEST_F(SignatureCheckTest, NamesThePairingWhoseSecretSigned) {
  EXPECT_EQ(check(first_, {}, kStart + 10)->pairing_id, first_);
  // Needs a nonce of its own: the call above has spent the default one.
  const auto second = check(second_, {.nonce = std::string(32, '2')}, kStart + 10);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pairing_id, second_);
  EXPECT_EQ(to_hex(second->body_sha256), sha256_hex(""));
}

TEST_F(SignatureCheckTest, TheWindowAndTheStartBoundTheTimestamp) {
  // Puts the window's lower edge at kStart + 700, clear of the start bound, so the edge cases test
  // the window alone.
  const std::int64_t now = kStart + 1000;
  struct Case {
    std::int64_t ts;
    bool taken;
  };
  int n = 0;
  for (const Case c : {Case{now - 300, true}, Case{now - 301, false}, Case{now + 300, true},
                       Case{now + 301, false}, Case{kStart - 1, false}}) {
    // The changing last digit gives each case its own 32-character nonce, so no refusal comes from
    // a repeat.
    Signed s{.ts = c.ts, .nonce = std::string(31, 'a') + std::to_string(n++ % 10)};
    EXPECT_EQ(check(first_, s, now).has_value(), c.taken) << c.ts - now;
  }
  // Before the host started, also within the window.
  SignatureCheck fresh(kStart);
  const SecretBytes secret = pairings_->secret(first_);
  // At kStart + 1 this timestamp is only 2 s old, so the start bound alone refuses it; in the last
  // case above it was 1001 s old and outside the window too.
  EXPECT_FALSE(fresh.check("GET", "/backup/space",
                           authorization_for(secret.bytes(), {.ts = kStart - 1}), kStart + 1,
                           *pairings_));
}

TEST_F(SignatureCheckTest, ANonceIsTakenOnceWithinTheWindow) {
  EXPECT_TRUE(check(first_, {}, kStart + 10));
  EXPECT_FALSE(check(first_, {}, kStart + 11));
  // This signature is valid; the refusal comes from nonces_ being keyed by the nonce alone.
  EXPECT_FALSE(check(second_, {}, kStart + 11)) << "a nonce is the host's, not a pairing's";
  // A refused signature does not spend the nonce.
  Signed fresh{.nonce = std::string(32, 'f')};
  const std::string forged = authorization_for(std::vector<std::uint8_t>(32, 7), fresh);
  EXPECT_FALSE(check_.check(fresh.method, fresh.path, forged, kStart + 10, *pairings_));
  // Passes because check reaches remember_nonce only after a signature has matched.
  EXPECT_TRUE(check(first_, fresh, kStart + 10));
}

TEST_F(SignatureCheckTest, AnythingElseSignedIsRefused) {
  const SecretBytes secret = pairings_->secret(first_);
  const std::string good = authorization_for(secret.bytes(), {});
  // A digit sure to differ from the last one, so the altered value keeps its length.
  const std::string other_last_digit = good.back() == '0' ? "1" : "0";
  for (const std::string& bad : {std::string(), good.substr(1), good + " ",
                                 good.substr(0, good.size() - 1) + other_last_digit}) {
    EXPECT_FALSE(check_.check("GET", "/backup/space", bad, kStart + 10, *pairings_)) << bad;
  }
  // good has not been accepted in this test, so its nonce is still new and the changed method or
  // path is what fails.
  EXPECT_FALSE(check_.check("POST", "/backup/space", good, kStart + 10, *pairings_));
  EXPECT_FALSE(check_.check("GET", "/backup/spac", good, kStart + 10, *pairings_));
}

}  // namespace qm::host::host_signature_check_test
