#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hex.h"
#include "testing/sha256_vectors.h"

namespace qm {
namespace {

// The FIPS 180-4 examples: blob names must be these digests exactly.
TEST(Sha256, KnownDigests) {
  for (const auto& c : testing::sha256_vectors()) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size();
  }
}

// Streaming in pieces of any size gives the digest of the whole.
TEST(Sha256, PiecesHashLikeTheWhole) {
  std::string content(200'003, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 256);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65'536}}) {
    Sha256 h;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      h.update(std::string_view(content).substr(at, piece));
    }
    EXPECT_EQ(to_hex(h.finish()), sha256_hex(content)) << piece;
  }
}

TEST(Hex, WritesLowerCaseAndReadsStrictly) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xff, 0x5a};
  EXPECT_EQ(to_hex(bytes), "000ff0ff5a");
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(from_hex("000FF0ff5A"), (std::vector<std::uint8_t>{0x00, 0x0f, 0xf0, 0xff, 0x5a}));
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  for (const std::string_view bad : {"0", "abc", "0g", " 0", "0x00"}) {
    EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qm
