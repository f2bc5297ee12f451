/*
 * Checks the base64 pair in both directions against known vectors, then the decoder alone on text
 * it must accept leniently and text it must refuse.
 */
#include "backup/format/key_material.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::backup::key_material_test {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648, section 10.
TEST(Base64, TheRfcVectorsEncodeAndDecode) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(key_material::base64_encode(bytes_of(plain)), encoded);
    auto decoded = key_material::base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
  // The bits 11111011 11111111 10111111 regroup into the values 62, 63, 62, 63, which covers "+"
  // and "/"; none of the vectors above contains either.
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(key_material::base64_encode(high), "+/+/");
  EXPECT_EQ(key_material::base64_decode("+/+/").value_or(std::vector<std::uint8_t>{}),
            std::vector<std::uint8_t>(std::begin(high), std::end(high)));
}

// The reading is lenient about "=" and leftover bits, strict about the
// alphabet.
TEST(Base64, DecodingIsLenientAboutPaddingOnly) {
  // "YWJjY" holds 30 bits: three whole bytes and 6 bits that are dropped. "Y" alone has 6 bits,
  // too few for a byte, so it decodes to nothing without an error.
  const std::pair<std::string_view, std::string_view> lenient[] = {
      {"YWJj", "abc"}, {"YW=Jj", "abc"}, {"YWJ", "ab"}, {"YWJjY", "abc"},
      {"=", ""},       {"====", ""},     {"YQ", "a"},   {"Y", ""},
  };
  for (const auto& [text, plain] : lenient) {
    auto decoded = key_material::base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes_of(plain)) << text;
  }
  // "-" and "_" belong to the URL-safe alphabet, not the standard one; the last entry is two bytes
  // above 0x7f.
  for (const std::string_view bad : {"YWJj\n", "YW Jj", "YWJj-", "YWJj_", "\xc3\xa9"}) {
    auto decoded = key_material::base64_decode(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error().display(),
              "backup destination encryption declaration is unreadable: declaration contains "
              "malformed base64");
  }
}

}  // namespace qm::backup::key_material_test
