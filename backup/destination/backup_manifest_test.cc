/*
 * Checks that a backup manifest survives being written as JSON and read back, and that the reader
 * refuses bad text with exact messages. The write tests pass manifests built in memory through
 * to_json and then parse. The read tests feed parse either the sample's text, often changed
 * through edited(), or JSON written by hand. Expected errors carry line and column numbers that
 * follow from the sample's layout, so adding a field or an entry to sample() moves them.
 */
#include "backup/destination/backup_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "records/json_text.h"
#include "testing/process/python_json.h"

namespace qm::destination::backup_manifest_test {

using nlohmann::ordered_json;

constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a manifest from values that are easy to get wrong: a title with quotes, non-ASCII text
// and control characters, entries out of path order, negative counts and times, and nulls and
// empty containers inside the encryption value.
BackupManifest sample() {
  BackupManifest m;
  m.notebook_id = "0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0e";
  m.notebook_title = "Zürich \"notes\" ☃\ttab\x01";
  m.created_at = 1'760'000'000;
  m.source = {18, "0.9.3"};
  m.snapshot = {"notebook.db", 4096, kSha};
  m.entries = {{"blobs/b", 20, kSha}, {"attachments/a", 7, kSha}, {"blobs/a", 10, kSha}};
  m.freshness.expected_row_counts = {{"nodes", 12}, {"canvas_instances", -3}, {"Z", 0}};
  m.freshness.max_updated_at = -42;
  auto encryption = records::parse_json_text(
      R"({"declaration_version": 1, "kdf": {"id": "argon2id", "m_cost_kib": 65536},)"
      R"( "aead": {"chunk_bytes": null}, "key_naming": {}, "list": []})");
  m.encryption = std::move(*encryption);
  // The largest unsigned 64-bit value, 2^64 - 1; a reader or writer that went through a signed
  // integer or a double would not bring it back.
  m.ordinal = 18'446'744'073'709'551'615ull;
  return m;
}

// Keeps the order of the entries, so a test can compare order alone without the sizes and hashes.
std::vector<std::string> paths(const std::vector<ManifestEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(BackupManifestWrite, IsWhatPythonWritesOfItsOwnReadingWithEntriesSortedByPath) {
  const BackupManifest full = sample();
  BackupManifest bare;  // no entries, no row counts, no title, encryption or ordinal
  bare.notebook_id = "n";
  bare.snapshot = {"notebook.db", 0, kSha};
  // The cast gives both list elements the type pointer to const, which the loop needs to deduce
  // one element type.
  for (const BackupManifest* m : {&full, static_cast<const BackupManifest*>(&bare)}) {
    auto text = m->to_json();
    ASSERT_TRUE(text.has_value()) << text.error().display();
    // Python reads the text and writes it again; equal bytes mean that spacing, escapes and number
    // forms agree with Python's own.
    EXPECT_EQ(*text, testing::python_pretty_json(*text));
    auto back = BackupManifest::parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // Writing what was read must give the same bytes, so a second pass changes nothing.
    EXPECT_EQ(back->to_json(), *text);
  }

  const std::string text = *full.to_json();
  // ordered_json keeps keys as they stand in the text; the plain json type would sort them and
  // hide a wrong field order.
  const ordered_json value = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format_version", "notebook_id", "notebook_title",
                                            "created_at", "source", "snapshot", "entries",
                                            "freshness", "encryption", "ordinal"}));
  EXPECT_EQ(paths(BackupManifest::parse(text)->entries),
            (std::vector<std::string>{"attachments/a", "blobs/a", "blobs/b"}));
  // Sorting happens in the written text only; the manifest in memory keeps its own order.
  EXPECT_EQ(paths(full.entries), (std::vector<std::string>{"blobs/b", "attachments/a", "blobs/a"}));
  // Row counts come out in byte order, so "Z" (0x5A) precedes "canvas_instances" (0x63). The
  // search text also fixes the indentation at two spaces a level.
  EXPECT_NE(
      text.find("\"expected_row_counts\": {\n      \"Z\": 0,\n      \"canvas_instances\": -3,"),
      std::string::npos)
      << text;

  // Absent optional fields are written as null and empty containers as [] or {}, so the keys are
  // present even in a bare manifest.
  const std::string bare_text = *bare.to_json();
  for (const char* piece :
       {"\"notebook_title\": null", "\"entries\": []", "\"expected_row_counts\": {}",
        "\"encryption\": null", "\"ordinal\": null"}) {
    EXPECT_NE(bare_text.find(piece), std::string::npos) << piece << " in " << bare_text;
  }
  EXPECT_TRUE(bare_text.starts_with("{\n  \"format_version\": 1,")) << bare_text;
  // The text ends at the closing brace, with no newline after it.
  EXPECT_TRUE(bare_text.ends_with("\n}")) << bare_text;
}

TEST(BackupManifestWrite, EqualPathsKeepTheirOrderAndBytesCompareUnsigned) {
  BackupManifest m = sample();
  // The two "b" entries differ in hash, which shows whether the sort is stable. The byte 0xC3 is
  // 195 unsigned but negative as a signed char, where it would sort before "a" instead of last.
  m.entries = {{"b", 1, "first"}, {"\xc3\xa9", 2, kSha}, {"a", 3, kSha}, {"b", 4, "second"}};
  const auto back = BackupManifest::parse(*m.to_json());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(paths(back->entries), (std::vector<std::string>{"a", "b", "b", "\xc3\xa9"}));
  EXPECT_EQ(back->entries[1].sha256, "first");
  EXPECT_EQ(back->entries[2].sha256, "second");
}

TEST(BackupManifestWrite, RefusesTextThatIsNotUtf8RatherThanAlterIt) {
  BackupManifest m = sample();
  // 0xE9 opens a three-byte UTF-8 sequence, and here nothing follows it, so the path cannot be
  // written as JSON text unchanged.
  m.entries.push_back({"attachments/caf\xe9", 1, kSha});
  auto text = m.to_json();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().display(), "backup failed during manifest: invalid UTF-8 in field `path`");
}

// The sample's text with `edit` applied to its parsed value.
std::string edited(const std::function<void(ordered_json&)>& edit) {
  // Entries are indexed in their written order here: 0 is attachments/a, 1 is blobs/a and 2 is
  // blobs/b, unlike in sample().
  ordered_json value = ordered_json::parse(*sample().to_json());
  edit(value);
  // Two-space indentation matches the writer's layout, which the line and column numbers in the
  // read cases rely on.
  return value.dump(2);
}

// One input to the reader with its outcome; errors are compared in full, so a position that is off
// by one fails the case.
struct ReadCase {
  std::string name;
  std::string bytes;
  std::string error;  // the display text; empty when the manifest reads
};

TEST(BackupManifestRead, ReadsAndRefusesAsTheRulesSay) {
  const std::string text = *sample().to_json();
  // Prefix of the errors met while reading the JSON itself. The newer-version and object-key
  // refusals below have their own wording and go without it.
  const std::string gate =
      "backup could not be verified after writing (manifest): "
      "the backup manifest could not be read: ";
  const ReadCase cases[] = {
      {"as written", text, ""},
      {"version 0", edited([](auto& v) { v["format_version"] = 0; }), ""},
      {"version 2", edited([](auto& v) { v["format_version"] = 2; }),
       "backup manifest format 2 is newer than this build supports (1)"},
      {"no freshness", edited([](auto& v) { v.erase("freshness"); }),
       gate + "missing field `freshness` at line 45 column 1"},
      {"several missing: the first in table order", edited([](auto& v) {
         v.erase("freshness");
         v.erase("source");
         v.erase("notebook_id");
       }),
       gate + "missing field `notebook_id` at line 40 column 1"},
      {"missing inside a record", edited([](auto& v) { v["snapshot"].erase("size"); }),
       gate + "missing field `size` at line 13 column 3"},
      {"three optional fields absent", edited([](auto& v) {
         v.erase("notebook_title");
         v.erase("encryption");
         v.erase("ordinal");
       }),
       ""},
      {"unknown keys at every level", edited([](auto& v) {
         v["future"] = {{"x", {1, 2}}};
         v["source"]["later"] = nullptr;
         v["snapshot"]["later"] = "x";
         v["entries"][0]["later"] = 1.5;
         v["freshness"]["later"] = true;
       }),
       ""},
      {"source twice",
       R"({"format_version": 1, "source": {"schema_version": 1, "app_version": "a"},)"
       R"( "source": {"schema_version": 1, "app_version": "a"}})",
       gate + "duplicate field `source` at line 1 column 83"},
      {"a size of -1", edited([](auto& v) { v["entries"][1]["size"] = -1; }),
       gate + "invalid value: integer `-1`, expected u64 at line 23 column 16"},
      {"a size of 1.0", edited([](auto& v) { v["entries"][1]["size"] = 1.0; }),
       gate + "invalid type: floating point `1.0`, expected u64 at line 23 column 17"},
      {"white space around it", " \t\r\n" + text + "\n\t \r", ""},
      {"a second value after it", text + " {}", gate + "trailing characters at line 53 column 3"},
      {"an absolute entry", edited([](auto& v) { v["entries"][2]["path"] = "/a"; }),
       "invalid backup object key: key is absolute"},
      {"a parent segment", edited([](auto& v) { v["entries"][0]["path"] = "a/../b"; }),
       "invalid backup object key: key has a parent-directory segment"},
      {"a backslash", edited([](auto& v) { v["entries"][1]["path"] = "blobs\\a"; }),
       "invalid backup object key: key contains a backslash"},
      {"bad snapshot before bad entry", edited([](auto& v) {
         // Both keys are bad, and the snapshot's error is the one expected, which fixes the order
         // of the checks.
         v["entries"][0]["path"] = "/a";
         v["snapshot"]["path"] = "";
       }),
       "invalid backup object key: key is empty"},
      {"the array form", edited([](auto& v) {
         // Turns the top-level object into a plain list of its values in field order; the reader
         // also takes fields by position, while the nested records stay objects.
         ordered_json array = ordered_json::array();
         for (auto& [key, field] : v.items()) array.push_back(field);
         v = array;
       }),
       ""},
  };
  for (const auto& c : cases) {
    auto manifest = BackupManifest::parse(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(manifest.has_value()) << c.name << ": " << manifest.error().display();
    } else {
      // An assert rather than an expect, because error() may not be called on a result that holds
      // a value.
      ASSERT_FALSE(manifest.has_value()) << c.name;
      EXPECT_EQ(manifest.error().display(), c.error) << c.name << "\n" << c.bytes;
    }
  }
}

// Reads unusual but accepted input: an older version, fields in another order, a hash that is not
// hexadecimal, repeated paths and an encryption value that is an array.
TEST(BackupManifestRead, KeepsWhatItReadsAsItWasWritten) {
  auto read = BackupManifest::parse(
      R"({"format_version": 0, "notebook_id": "n", "created_at": -5,)"
      R"( "source": {"app_version": "0.9.2", "schema_version": 17},)"
      R"( "snapshot": {"path": "notebook.db", "size": 1, "sha256": "not checked"},)"
      R"( "entries": [{"path": "blobs/a", "size": 1, "sha256": "x"},)"
      R"( {"path": "blobs/a", "size": 2, "sha256": "y"}],)"
      R"( "freshness": {"expected_row_counts": {"nodes": 3, "tags": -7, "nodes": 5},)"
      R"( "max_updated_at": -9223372036854775808}, "encryption": [1, {"a": null}],)"
      R"( "ordinal": null})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->format_version, 0u);
  EXPECT_EQ(read->created_at, -5);
  EXPECT_FALSE(read->notebook_title.has_value());
  EXPECT_FALSE(read->ordinal.has_value());
  EXPECT_EQ(read->entries.size(), 2u);  // duplicate paths are kept
  // "nodes" appears twice in the text, as 3 and then 5, and the later value wins. A repeated map
  // key is thus accepted, unlike a repeated record field such as `source`.
  EXPECT_EQ(read->freshness.expected_row_counts,
            (std::map<std::string, std::int64_t>{{"nodes", 5}, {"tags", -7}}));
  EXPECT_EQ(read->freshness.max_updated_at, INT64_MIN);
  ASSERT_TRUE(read->encryption.has_value());
  EXPECT_EQ(records::to_text(*read->encryption), R"([1,{"a":null}])");

  // Negative counts and times come back unchanged once written.
  const auto again = BackupManifest::parse(*read->to_json());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->freshness, read->freshness);
  EXPECT_EQ(again->created_at, -5);
  // The version that was read is written back; rewriting does not raise it to 1.
  EXPECT_EQ(again->format_version, 0u);
}

}  // namespace qm::destination::backup_manifest_test
