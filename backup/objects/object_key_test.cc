/*
 * Runs ObjectKey::parse over a table of texts, then checks how two keys compare. A refused text
 * must yield DestinationKeyInvalid with the exact reason; an accepted one must come back
 * unchanged. The rows that break several rules at once pin the order of the checks.
 */
#include "backup/objects/object_key.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/objects/errors/destination.h"

namespace qm::backup::object_key_test {

using namespace std::string_literals;

// Every rule, in its order: the first rule a text breaks decides.
TEST(ObjectKey, RulesDecideInOrder) {
  // The row with both a leading slash and a backslash must report the backslash, which is looked
  // for first. The NUL is appended to a std::string because a plain literal would be cut at its
  // first NUL when converted.
  struct Case {
    std::string text;
    std::string_view reason;  // empty: the key passes
  } cases[] = {
      {"", "key is empty"},
      {"/", "key is absolute"},
      {"/a/", "key is absolute"},
      {"a/", "key has a trailing separator"},
      {"a:", "key has a drive prefix"},
      {"a:b", "key has a drive prefix"},
      {"Z:/x", "key has a drive prefix"},
      {"1:x", ""},
      {"ab:c", ""},
      {"a/b:c", ""},
      {"a//b", "key has an empty segment"},
      {"./a", "key has a current-directory segment"},
      {"a/./b", "key has a current-directory segment"},
      {"a/../b", "key has a parent-directory segment"},
      {"..", "key has a parent-directory segment"},
      {"../a//b", "key has a parent-directory segment"},
      {"a//../b", "key has an empty segment"},
      {"...", ""},
      {".hidden", ""},
      {"a/.../b/.x", ""},
      {"a\\b/x"s + '\0', "key contains a NUL byte"},
      {"\\a", "key contains a backslash"},
      {"/a\\b", "key contains a backslash"},
      {"snapshots/ab cd é.db", ""},
      {".lease", ""},
      {".quillmark-backup-reserve", ""},
      {".quillmark-backup-reclaim.json", ""},
      {".quillmark-backup-encryption.json", ""},
      {".quillmark-backup-destination.json", ""},
  };
  for (const auto& c : cases) {
    auto key = ObjectKey::parse(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(key.has_value()) << c.text << ": " << key.error().display();
      EXPECT_EQ(key->text(), c.text);
      continue;
    }
    ASSERT_FALSE(key.has_value()) << c.text;
    // Asked for by type, so an error of another kind fails here whatever its words.
    const auto* invalid = key.error().get<svc_error::DestinationKeyInvalid>();
    ASSERT_NE(invalid, nullptr) << key.error().debug();
    EXPECT_EQ(invalid->reason.text, c.reason) << c.text;
    EXPECT_EQ(key.error().display(), "invalid backup object key: " + std::string(c.reason));
  }
}

TEST(ObjectKey, ComparesByteForByte) {
  auto upper = ObjectKey::parse("Blobs/A");
  auto lower = ObjectKey::parse("blobs/a");
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(*upper, *lower);
  // 'B' is 0x42 and 'b' is 0x62, so the capital sorts first.
  EXPECT_LT(*upper, *lower);
  EXPECT_EQ(*upper, *ObjectKey::parse("Blobs/A"));
}

}  // namespace qm::backup::object_key_test
