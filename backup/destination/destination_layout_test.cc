/*
 * Pins down the exact text of the object keys, since a changed key would no longer find objects
 * already stored. Keys and errors are both folded into one string, so a table can mix accepted and
 * refused input. Plain keys are compared with literal text, keyed ones with what the naming itself
 * answers for the plain key. One test runs python3 to confirm the accepted UUID forms, so it must
 * be on the path.
 */
#include "backup/destination/destination_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/encryption.h"
#include "testing/test_support.h"

namespace qm::destination::destination_layout_test {

constexpr std::string_view kId = "0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0e";
// A valid checksum that is already in lower case, so it appears unchanged in the expected keys.
const std::string kLower(64, 'a');

// The key is fixed, so names repeat from run to run. Its value does not matter, as no test spells
// out a keyed name.
ObjectNaming keyed() {
  std::array<std::uint8_t, 32> backup_key{};
  backup_key.fill(7);
  return ObjectNaming::keyed(naming::object_name_key(backup_key));
}

// The key's text, or the error's display text.
std::string outcome(const SvcResult<ObjectKey>& key) {
  return key ? key->text() : "error: " + key.error().display();
}

// Carries the "error: " that `outcome` puts in front; a test holding another result type has to
// add it before comparing.
const std::string kChecksumError =
    "error: backup generation identifier is invalid: snapshot checksum is not a sha256 hex digest";
const std::string kLegacyError =
    "error: this destination is encrypted and also holds a pre-generation backup whose object "
    "names are unencrypted; refusing rather than risk removing it";

TEST(DestinationLayout, SnapshotKeys) {
  const GenerationId g{std::string(kId)};
  EXPECT_EQ(outcome(snapshot_object_key(g, std::string(64, 'A'))), "snapshots/" + kLower + ".db");
  // 22 mixed digits and 42 nines make 64; only the letters A to F change.
  EXPECT_EQ(outcome(snapshot_object_key(g, "0123456789ABCDEFabcdef" + std::string(42, '9'))),
            "snapshots/0123456789abcdefabcdef" + std::string(42, '9') + ".db");
  // One digit short, one too many, the right length with a non-digit, and empty, which only the
  // length check catches.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(outcome(snapshot_object_key(g, bad)), kChecksumError) << bad;
  }
  // Not a checksum at all, yet accepted: the legacy name does not depend on it.
  EXPECT_EQ(outcome(snapshot_object_key(std::nullopt, "anything")), "notebook.db");
}

// Each path is formed once with an id and once without. Only a path with a folder other than
// "blobs", or exactly "format.json", gains the id; the legacy column is the path itself unless the
// key rules refuse it.
TEST(DestinationLayout, EntryKeysPerGenerationOutsideBlobs) {
  const GenerationId g{std::string(kId)};
  const std::string id(kId);
  const struct {
    std::string path;
    std::string with_id;
    std::string legacy;
  } cases[] = {
      {"format.json", "generations/" + id + "/format.json", "format.json"},
      {"blobs/x/format.json", "blobs/x/format.json", "blobs/x/format.json"},
      {"blobs/ab/cdef", "blobs/ab/cdef", "blobs/ab/cdef"},
      {".settings/settings.json", ".settings/" + id + "/settings.json", ".settings/settings.json"},
      {"attachments/a", "attachments/" + id + "/a", "attachments/a"},
      {"attachments/d/e f", "attachments/" + id + "/d/e f", "attachments/d/e f"},
      {"notebook.db", "notebook.db", "notebook.db"},
      {"/a", "error: invalid backup object key: key is absolute",
       "error: invalid backup object key: key is absolute"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(entry_object_key(g, c.path)), c.with_id) << c.path;
    EXPECT_EQ(outcome(entry_object_key(std::nullopt, c.path)), c.legacy) << c.path;
  }
}

TEST(DestinationLayout, KeyedNamingHidesContentFoldersAndNeverGenerations) {
  const ObjectNaming naming = keyed();
  const GenerationId g{std::string(kId)};
  const auto stored = [&](std::string_view logical) {
    return outcome(naming::stored_object_name(naming, logical));
  };
  for (const std::string_view path :
       {"blobs/ab/cdef", ".settings/settings.json", "attachments/a"}) {
    const std::string key = outcome(entry_object_key(g, path, naming));
    // The id goes in before the naming does, so a keyed settings file has a different name in each
    // generation, while a blob keeps one name for all of them.
    EXPECT_EQ(key, stored(outcome(entry_object_key(g, path)))) << path;
    EXPECT_EQ(key.substr(0, key.find('/')), path.substr(0, path.find('/'))) << key;
    // The folder's length, a slash, two digits, a slash, two more, a slash and 64: for "blobs"
    // that is 5 + 1 + 2 + 1 + 2 + 1 + 64 = 76.
    EXPECT_EQ(key.size(), path.find('/') + 1 + 2 + 1 + 2 + 1 + 64) << key;
  }
  EXPECT_EQ(outcome(snapshot_object_key(g, kLower, naming)), stored("snapshots/" + kLower + ".db"));
  // The line above would also hold if the naming changed nothing; this one shows that it does.
  EXPECT_NE(outcome(snapshot_object_key(g, kLower, naming)), "snapshots/" + kLower + ".db");
  EXPECT_EQ(outcome(entry_object_key(g, "format.json", naming)),
            "generations/" + std::string(kId) + "/format.json");
  EXPECT_EQ(outcome(manifest_object_key(g)), "generations/" + std::string(kId) + "/manifest.json");

  // The legacy generation: its manifest is named, its objects are not.
  EXPECT_EQ(outcome(manifest_object_key(std::nullopt)), "manifest.json");
  EXPECT_EQ(outcome(snapshot_object_key(std::nullopt, kLower, naming)), kLegacyError);
  // Refused even though a blob's logical key holds no id: what counts is the generation, not the
  // path.
  EXPECT_EQ(outcome(entry_object_key(std::nullopt, "blobs/a", naming)), kLegacyError);
  EXPECT_EQ(outcome(entry_object_key(std::nullopt, "format.json", naming)), kLegacyError);
}

TEST(DestinationLayout, GenerationIdsFromRequests) {
  const std::vector<std::string> accepted = {
      "0190A3C47B2E7C119D4F5E6A7B8C9D0E",
      "0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0e",
      "0190A3C4-7B2E-7C11-9D4F-5E6A7B8C9D0E",
      "{0190a3c4-7B2E-7c11-9d4f-5e6a7b8c9d0e}",
      "urn:uuid:0190A3C4-7b2e-7c11-9d4f-5e6a7b8c9d0e",
  };
  // With -c, sys.argv[0] is "-c" itself, so the slice holds just the ids. uuid.UUID raises on a
  // bad one, which makes the exit status nonzero.
  std::vector<std::string> argv = {"python3", "-c",
                                   "import sys, uuid\nfor a in sys.argv[1:]: uuid.UUID(a)"};
  argv.insert(argv.end(), accepted.begin(), accepted.end());
  // Checks one direction only. Python is more lenient, and takes for instance the URN with 32 bare
  // digits that is refused below.
  EXPECT_EQ(testing::run_program(argv).status, 0) << "Python refuses one of the accepted forms";
  for (const auto& text : accepted) {
    auto id = parse_generation_id(text);
    ASSERT_TRUE(id.has_value()) << text;
    // The expected id is the input with its letters lowered and nothing else: braces and prefix
    // stay, and no hyphens are added to bare digits.
    std::string lower = text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(*id, GenerationId{lower}) << text;
  }
  EXPECT_EQ(*parse_generation_id("legacy"), GenerationId{});
  // Near misses of each form: other spellings of "legacy", 31 digits, a "g" among the digits, a
  // hyphen one place late, an unclosed brace, round brackets, an upper-case prefix, and 32 bare
  // digits behind a prefix or in braces.
  for (const std::string_view refused :
       {"LEGACY", "Legacy", "legacy ", "0190a3c47b2e7c119d4f5e6a7b8c9d0", "",
        "0190a3c47b2e7c119d4f5e6a7b8c9d0g", "0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0g",
        "0190a3c47-b2e-7c11-9d4f-5e6a7b8c9d0e", "{0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0e",
        "(0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0e)", "URN:UUID:0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0e",
        "urn:uuid:0190a3c47b2e7c119d4f5e6a7b8c9d0e", "{0190a3c47b2e7c119d4f5e6a7b8c9d0e}"}) {
    auto id = parse_generation_id(refused);
    ASSERT_FALSE(id.has_value()) << refused;
    EXPECT_EQ(id.error().display(),
              "backup generation identifier is invalid: generation id is not a UUID");
  }
}

// An empty id and no id are different answers: "generations//manifest.json" has the right shape
// and gives "", while a key of another shape gives none.
TEST(DestinationLayout, GenerationIdsFromListedKeys) {
  const struct {
    std::string key;
    std::optional<std::string> id;
  } cases[] = {
      {"generations/x/manifest.json", "x"},
      {"generations//manifest.json", ""},
      {"generations/x/format.json", std::nullopt},
      {"generations/x/y/manifest.json", std::nullopt},
      {"generations/manifest.json", std::nullopt},
      {"generations/x/manifest.jsonx", std::nullopt},
      {"manifest.json", std::nullopt},
      {"generations/", std::nullopt},
      {"snapshots/x/manifest.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(generation_id_from_key(c.key), c.id) << c.key;
}

TEST(DestinationLayout, ManifestKeysInOrderUpToTheFirstError) {
  BackupManifest m;
  m.snapshot.sha256 = kLower;
  // "blobs/a" appears twice with different sizes, so three entries yield only two keys.
  m.entries = {{"blobs/a", 1, ""}, {"format.json", 2, ""}, {"blobs/a", 3, ""}};
  // Not a UUID: the key functions take the id as it is, and only parse_generation_id judges it.
  const GenerationId g{"g"};
  // Starts with a key in it, to show that the walk adds to the set and does not clear it.
  ObjectKeySet keys{"already"};
  ASSERT_TRUE(manifest_object_keys(g, m, keys).has_value());
  // Listed in byte order, as the set holds them, not in the order they were added.
  EXPECT_EQ(keys, (ObjectKeySet{"already", "blobs/a", "generations/g/format.json",
                                "generations/g/manifest.json", "snapshots/" + kLower + ".db"}));

  // The snapshot comes after the entries, so its bad checksum stops the walk once both entry keys
  // are in.
  m.snapshot.sha256 = "short";
  ObjectKeySet partial;
  auto failed = manifest_object_keys(g, m, partial);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ("error: " + failed.error().display(), kChecksumError);
  // Neither a snapshot nor a manifest key is here, so after an error the set must not be taken for
  // the whole generation.
  EXPECT_EQ(partial, (ObjectKeySet{"blobs/a", "generations/g/format.json"}));
}

}  // namespace qm::destination::destination_layout_test
