// SecretBytes in the secure allocator: what goes in comes out, a clone is a
// buffer of its own, a move leaves the source empty, and a wipe releases.
#include "backup/format/secret_bytes.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace qm {
namespace {

std::string_view text_of(const SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.bytes().data()), secret.size()};
}

TEST(SecretBytesTest, KeepsItsBytesInABufferOfItsOwn) {
  SecretBytes secret = SecretBytes::from_text("correct horse");
  EXPECT_EQ(text_of(secret), "correct horse");

  SecretBytes copy = secret.clone();
  EXPECT_EQ(copy, secret);
  EXPECT_NE(copy.bytes().data(), secret.bytes().data());
  copy.mutable_bytes()[0] = 'C';
  EXPECT_EQ(text_of(secret), "correct horse");
  EXPECT_FALSE(copy == secret);
  EXPECT_FALSE(SecretBytes::from_text("correct") == secret) << "lengths differ";
}

TEST(SecretBytesTest, AMoveOrAWipeLeavesNothingBehind) {
  SecretBytes secret = SecretBytes::from_text("key");
  SecretBytes moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(text_of(moved), "key");

  SecretBytes other = SecretBytes::from_text("other");
  other = std::move(moved);
  EXPECT_EQ(text_of(other), "key");

  other.wipe();
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(other.bytes().data(), nullptr);
  EXPECT_EQ(other, SecretBytes());
  EXPECT_TRUE(SecretBytes::from_text("").empty());
}

}  // namespace
}  // namespace qm
