#include "platform/hmac_sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hex.h"

namespace qm::hmac_sha256_test {

std::vector<std::uint8_t> bytes(std::string_view hex) { return from_hex(hex).value(); }
std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector(n, b); }
std::vector<std::uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

std::string tag_hex(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out{};
  hmac_sha256(key, message, out);
  return to_hex(out);
}

struct Vector {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  std::string_view tag;  // a prefix of the hex tag (case 5 is truncated)
};

// RFC 4231's cases; 6 and 7 carry a key longer than the hash's block, which
// the one-shot libsodium call would refuse.
TEST(HmacSha256, ReproducesRfc4231) {
  const std::vector<Vector> cases = {
      {"1", repeat(0x0b, 20), ascii("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", ascii("Jefe"), ascii("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5 (128 bits)", repeat(0x0c, 20), ascii("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeat(0xaa, 131), ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       ascii("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Vector& c : cases) {
    EXPECT_EQ(tag_hex(c.key, c.data).substr(0, c.tag.size()), c.tag) << "case " << c.name;
  }
  // The value form agrees with the buffer form.
  EXPECT_EQ(to_hex(hmac_sha256(ascii("Jefe"), "what do ya want for nothing?")), cases[1].tag);
}

// HKDF-Expand's first block is HMAC(PRK, info || 0x01): RFC 5869's cases
// A.1 and A.3 give the first 32 bytes of their output keying material.
TEST(HmacSha256, GivesHkdfExpandFirstBlock) {
  struct Case {
    std::string_view prk, info, okm_first_block;
  };
  const Case cases[] = {
      {"077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {"19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> message = bytes(c.info);
    message.push_back(0x01);
    EXPECT_EQ(tag_hex(bytes(c.prk), message), c.okm_first_block) << c.info;
  }
}

}  // namespace qm::hmac_sha256_test
