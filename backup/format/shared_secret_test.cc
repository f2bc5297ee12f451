// The text form of a shared secret: what it reads and each refusal's wording.
#include "backup/format/shared_secret.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::backup::shared_secret_test {

TEST(SharedSecretParseHex, TrimsBlanksAndReadsEitherCase) {
  const auto secret = shared_secret::parse_hex("\u3000 00FFab10 0123456789CDEF7f800aa05c\t\n");
  // Trimming stops at the first digit, so the inner blank survives and is refused as an invalid
  // character at position 8.
  ASSERT_FALSE(secret.has_value()) << "a blank inside is not trimmed";

  // The same digits without the inner blank. U+3000 takes three bytes in UTF-8 and is trimmed
  // along with the space, tab and newline; 32 digits remain, which make exactly the 16-byte
  // minimum.
  const auto read = shared_secret::parse_hex("\u3000 00FFab100123456789CDEF7f800aa05c\t\n");
  ASSERT_TRUE(read.has_value()) << read.error();
  const std::uint8_t expected[] = {0x00, 0xFF, 0xAB, 0x10, 0x01, 0x23, 0x45, 0x67,
                                   0x89, 0xCD, 0xEF, 0x7F, 0x80, 0x0A, 0xA0, 0x5C};
  EXPECT_TRUE(*read == SecretBytes(expected));

  const auto long_one = shared_secret::parse_hex(std::string(512, 'a'));
  ASSERT_TRUE(long_one.has_value()) << "no upper bound";
  EXPECT_EQ(long_one->size(), 256u);
}

TEST(SharedSecretParseHex, RefusesWithTheDecodersReasons) {
  // Sixteen zero bytes in hex. One more digit makes 33, long enough, so only the odd count can
  // refuse it.
  const std::string hex16(32, '0');
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"0g", "the shared secret is not valid hex: Invalid character 'g' at position 1"},
      {"  0g  ", "the shared secret is not valid hex: Invalid character 'g' at position 1"},
      {"00 11", "the shared secret is not valid hex: Invalid character ' ' at position 2"},
      {"0011\xC3\xA9",
       "the shared secret is not valid hex: Invalid character '\xC3\xA9' at position 4"},
      {"0\xff",
       "the shared secret is not valid hex: Invalid character '\xEF\xBF\xBD' at position 1"},
      {"0x0g", "the shared secret is not valid hex: Invalid character 'x' at position 1"},
      {hex16 + "0", "the shared secret is not valid hex: Odd number of digits"},
      {"abc", "the shared secret is not valid hex: Odd number of digits"},
      {std::string(30, 'f'), "a shared secret must be at least 16 bytes; this one is 15"},
      {"", "a shared secret must be at least 16 bytes; this one is 0"},
      {" \t ", "a shared secret must be at least 16 bytes; this one is 0"},
  };
  // The cases also fix the order of the checks: characters, then parity, then length. "abc" is
  // both odd and too short but reports the odd count, while blank text has zero digits, passes the
  // first two checks and fails on length.
  for (const auto& c : cases) {
    const auto read = shared_secret::parse_hex(c.text);
    // Fatal because error() may not be called on an expected that holds a value.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.message);
  }
}

}  // namespace qm::backup::shared_secret_test
