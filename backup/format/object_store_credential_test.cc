// The access key pair: what creating it trims and refuses, and the signing
// form with its length bounds.
#include "backup/format/object_store_credential.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qm::backup::object_store_credential_test {

TEST(ObjectStoreCredential, TrimsTheIdAndKeepsTheSecretAsGiven) {
  // U+00A0 is a no-break space outside ASCII, so this passes only if trimming knows Unicode white
  // space. The secret's own spaces must survive, as they are part of its value.
  auto ok = ObjectStoreCredential::create("  AK\u00a0", SecretBytes::from_text(" s "));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->access_key_id, "AK");
  EXPECT_TRUE(ok->secret_access_key == SecretBytes::from_text(" s "));

  // The first row has both parts unusable and expects the ID's message, which fixes the order of
  // the checks; its ID is empty only after trimming.
  const struct {
    const char* id;
    const char* secret;
    const char* message;
  } cases[] = {
      {"   ", "", "backup credential is unusable: the access key ID is empty"},
      {"", "s", "backup credential is unusable: the access key ID is empty"},
      {"AK", "", "backup credential is unusable: the secret access key is empty"},
  };
  for (const auto& c : cases) {
    auto refused = ObjectStoreCredential::create(c.id, SecretBytes::from_text(c.secret));
    ASSERT_FALSE(refused.has_value()) << c.id;
    EXPECT_EQ(refused.error().display(), c.message);
  }
}

TEST(SecretAccessKey, HoldsOneTo128BytesAtTheStartOfAZeroedBuffer) {
  // 128 bytes is the longest secret accepted and fills the buffer with no zero tail.
  auto credential =
      ObjectStoreCredential::create("AK", SecretBytes::from_text(std::string(128, 'k')));
  ASSERT_TRUE(credential.has_value());
  auto key = SecretAccessKey::from_stored(std::move(*credential));
  ASSERT_TRUE(key.has_value()) << key.error().display();
  EXPECT_EQ(key->access_key_id(), "AK");
  EXPECT_EQ(key->length(), 128u);
  EXPECT_TRUE(std::ranges::all_of(key->secret(), [](std::uint8_t b) { return b == 'k'; }));

  // A short secret shows the other part of the layout: bytes 0 to 2 hold "abc" and bytes 3 to 127
  // must be zero.
  credential = ObjectStoreCredential::create("AK", SecretBytes::from_text("abc"));
  key = SecretAccessKey::from_stored(std::move(*credential));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->length(), 3u);
  ASSERT_EQ(key->buffer().size(), 128u);
  EXPECT_EQ(key->buffer()[2], 'c');
  EXPECT_TRUE(std::ranges::all_of(key->buffer().subspan(3), [](std::uint8_t b) { return b == 0; }));
}

// Covers each refusal of from_stored(). 129 is one byte past the capacity, and 0xff can occur
// nowhere in valid UTF-8, so "ab\xff" fails whatever its length.
TEST(SecretAccessKey, RefusesAnUnusableSecret) {
  const struct {
    std::string secret;
    const char* message;
  } cases[] = {
      {std::string(129, 'k'), "the stored secret access key is not a usable length"},
      {"", "the stored secret access key is empty"},
      {"ab\xff", "the stored secret access key is not valid UTF-8"},
      // Not UTF-8 is checked before the length.
      {std::string(129, '\xff'), "the stored secret access key is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Built directly: create() would refuse the empty secret itself.
    ObjectStoreCredential credential{"AK", SecretBytes::from_text(c.secret)};
    const auto key = SecretAccessKey::from_stored(std::move(credential));
    ASSERT_FALSE(key.has_value()) << c.message;
    // The table holds only the reasons; the display text puts the same prefix before each of them.
    EXPECT_EQ(key.error().display(), std::string("backup credential is unusable: ") + c.message);
  }
}

}  // namespace qm::backup::object_store_credential_test
