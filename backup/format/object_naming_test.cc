/*
 * Pins the stored names down from several sides. Fixed digests computed outside this code catch
 * any change to the label, the hash input or the layout, which would make objects already stored
 * unfindable under their logical keys. The other tests check which folders are keyed, that names
 * depend on both the logical key and the backup key, and that malformed names are refused. They
 * share backup_key() for predictable keys and stored() for turning a result into comparable text.
 */
#include "backup/format/object_naming.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/hex.h"
#include "platform/hmac_sha256.h"

namespace qm::backup::object_naming_test {

// Consecutive bytes from `first`: backup_key(0) is 0 to 31, the bytes(range(32)) of the Python
// recipe, and backup_key(1) is 1 to 32.
std::array<std::uint8_t, 32> backup_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Folds a refusal into the returned text, so one string comparison covers both outcomes and a
// surprise error shows its message in the failure.
std::string stored(const ObjectNaming& naming, std::string_view logical) {
  auto name = naming::stored_object_name(naming, logical);
  return name ? name->text() : "error: " + name.error().display();
}

// The expected values come from Python's hmac module:
//   nk = hmac.new(bytes(range(32)), b"quillmark/backup/v1/object-name-key\x01", sha256)
//   h  = hmac.new(nk.digest(), key.encode(), sha256).hexdigest()
TEST(ObjectNaming, MatchesPythonHmac) {
  EXPECT_EQ(to_hex(naming::object_name_key(backup_key(0)).bytes()),
            "b91c34606b7245f02869ef90b4a88170ad07e6c958129a9c9924f062b02bf519");
  EXPECT_EQ(to_hex(naming::object_name_key(backup_key(1)).bytes()),
            "56d7b6c74f8569fecca8f7d8b8f52b95f1a6a59762b80ca4b3a7097339da332d");

  const ObjectNaming keyed = ObjectNaming::keyed(naming::object_name_key(backup_key(0)));
  const struct {
    std::string_view logical, name;
  } cases[] = {
      {"blobs/ab/cd/abcdef",
       "blobs/6d/a6/6da6d351c4af235c98ec8c2c46cfd8ff0ada1f16e120a66183e671c2237f153e"},
      {"blobs", "blobs/3a/05/3a05513b4893c7839ea566dde736119ae1d868fb9b841746ae59f7014f0a53de"},
      {".settings/x",
       ".settings/bb/5b/bb5b716fb2e32c5c1e5d89d31f3bfde2fd309f9cc22b594ea3c7e95096849697"},
      {"attachments/a/b.png",
       "attachments/48/6a/486a70543be4d2076f2a4f573572a4cc0160271e1c1354be892e3198e6909f2b"},
      {"snapshots/1.sqlite",
       "snapshots/75/d4/75d46611e8bb3ee0315c7848acbb72856c263acbef5ad98464c3a77f8c135daf"},
      // The logical key is not checked, only the name made of it.
      {"blobs//x", "blobs/3a/0d/3a0d58102acb638ea0925fbc13ecf8f82b1b8d61ca4e8776b2f0f9fb3c2b112a"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored(keyed, c.logical), c.name) << c.logical;
}

// The key is HKDF-Expand's first block over the label, with the backup key
// as the pseudo-random key.
TEST(ObjectNaming, KeyIsHkdfExpandFirstBlock) {
  // The expected side calls the same hmac_sha256, so this checks how the message is put together
  // (label, then 0x01), not the hash itself; the fixed digests above do that.
  const auto key = backup_key(7);
  const std::string info = std::string("quillmark/backup/v1/object-name-key") + '\x01';
  EXPECT_EQ(to_hex(naming::object_name_key(key).bytes()), to_hex(hmac_sha256(key, info)));
}

TEST(ObjectNaming, KeysOnlyTheContentFolders) {
  const ObjectNaming plain = ObjectNaming::plain();
  const ObjectNaming keyed = ObjectNaming::keyed(naming::object_name_key(backup_key(0)));
  const struct {
    std::string_view logical;
    bool keyed;  // under keyed naming
  } cases[] = {
      {"blobs/x", true},
      {"blobs", true},
      {".settings/x", true},
      {"attachments/a/b", true},
      {"snapshots/s.db", true},
      {"generations/0001/manifest.json", false},
      {"Blobs/x", false},
      {"blobsX/y", false},
      {"settings/x", false},
      {".lease", false},
      {".quillmark-backup-reclaim.json", false},
      {"manifest.json", false},
  };
  // Each key goes through both namings: plain must return it unchanged, while keyed naming may
  // change only the rows marked true.
  for (const auto& c : cases) {
    EXPECT_EQ(stored(plain, c.logical), c.logical) << c.logical;
    const std::string name = stored(keyed, c.logical);
    if (!c.keyed) {
      EXPECT_EQ(name, c.logical);
      continue;
    }
    const std::string_view segment = c.logical.substr(0, c.logical.find('/'));
    // Stops here on a wrong length, because the slicing below relies on it.
    ASSERT_EQ(name.size(), segment.size() + 71) << c.logical;
    // Skips the segment, three slashes and two 2-digit folders, 7 characters after the segment.
    // For "blobs/x" the hash starts at 5 + 7 = 12 and the name is 76 long.
    const std::string_view h = std::string_view(name).substr(segment.size() + 7);
    EXPECT_EQ(name, std::string(segment) + "/" + std::string(h.substr(0, 2)) + "/" +
                        std::string(h.substr(2, 2)) + "/" + std::string(h));
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string_view::npos) << name;
  }
}

TEST(ObjectNaming, NamesDependOnTheWholeKeyAndTheBackupKey) {
  const ObjectNaming a = ObjectNaming::keyed(naming::object_name_key(backup_key(0)));
  // Derived a second time from the same bytes, to show that the name rests on the backup key alone
  // and not on the ObjectNaming instance.
  const ObjectNaming a_again = ObjectNaming::keyed(naming::object_name_key(backup_key(0)));
  const ObjectNaming b = ObjectNaming::keyed(naming::object_name_key(backup_key(1)));
  const std::string name = stored(a, "blobs/aa/bb/aabbcc");
  EXPECT_EQ(stored(a_again, "blobs/aa/bb/aabbcc"), name);
  for (const std::string& other :
       {stored(a, "blobs/aa/bb/aabbcd"), stored(b, "blobs/aa/bb/aabbcc")}) {
    // The loop below indexes `other` by the length of `name`, so unequal lengths must end the test
    // first.
    ASSERT_EQ(other.size(), name.size());
    EXPECT_TRUE(other.starts_with("blobs/"));
    // Unrelated digests: no more equal hex digits than chance would give.
    std::size_t same = 0;
    // Compares only the 64 hash digits. Unrelated digits agree one time in 16, about 4 of 64, so
    // the limit of 20 leaves wide room for chance.
    for (std::size_t i = name.size() - 64; i < name.size(); ++i) same += name[i] == other[i];
    EXPECT_LT(same, 20u) << name << " " << other;
  }
}

TEST(ObjectNaming, ChecksTheNameMade) {
  EXPECT_EQ(stored(ObjectNaming::plain(), "a//b"),
            "error: invalid backup object key: key has an empty segment");
  // Plain naming parses the logical key itself, so the empty segment is refused here, though keyed
  // naming accepts the same key by hashing it.
  EXPECT_EQ(stored(ObjectNaming::plain(), "blobs//x"),
            "error: invalid backup object key: key has an empty segment");
  const ObjectNaming keyed = ObjectNaming::keyed(naming::object_name_key(backup_key(0)));
  EXPECT_EQ(stored(keyed, "generations//x"),
            "error: invalid backup object key: key has an empty segment");
  // An empty key has an empty first segment, which is no keyed folder, so it reaches the parser as
  // it is.
  EXPECT_EQ(stored(keyed, ""), "error: invalid backup object key: key is empty");
}

}  // namespace qm::backup::object_naming_test
