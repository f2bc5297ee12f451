/*
 * Checks the catalog file from both sides: which texts load and with what error, and which bytes a
 * save produces. Each fixture test gets its own temporary folder as application data and writes or
 * reads the file there directly, so the stored bytes are checked independently of the loader.
 * Loaded catalogs are mostly compared through their compact form, which puts results and error
 * texts into one string comparison. The last test ties both directions together by saving, loading
 * and saving again.
 */
#include "svc-file/notebook_catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app_data.h"
#include "platform/text.h"
#include "testing/test_support.h"

namespace qm::notebook_catalog {
namespace {

namespace fs = std::filesystem;

// The text of a version-1 file holding `payload`.
std::string v1(const std::string& payload) {
  // The payload is pasted in unchecked, so it may be malformed. The text before it is 30
  // characters long, so the payload begins at column 31; the columns in the expected errors depend
  // on that.
  return R"({"schema_version":1,"payload":)" + payload + "}";
}

// A catalog with one entry of one page with one canvas; the flags as given.
NotebookCatalog one_entry(bool archived, bool ancestor) {
  // The values follow the declaration order of the members: the bare false is `truncated`, and
  // `archived` fills `is_archived`. Both are bool, so swapping those members would compile and
  // quietly set the wrong flag.
  return {{{"nb-1",
            "/home/u/Trip.quillmark",
            "Trip",
            1700000000,
            false,
            archived,
            {{"p-1", "Day one", ancestor, {{"c-1", "sketch"}}}}}}};
}

class NotebookCatalogFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return app_files_folder(dir_.path()) / "notebook-catalog.json"; }
  void write(const std::string& text) const {
    // Needed because a test may write before any save has made the folder, and a stream opened in
    // a missing folder would fail without a word.
    fs::create_directories(file().parent_path());
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before the test loads it.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    // A missing file gives an empty string here, the same as an empty file.
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The loaded catalog's compact form, or the error's display text.
  std::string outcome() const {
    auto loaded = NotebookCatalog::load(dir_.path());
    if (!loaded) return loaded.error().display();
    return NotebookCatalog::compact_text(*loaded);
  }

  testing::TempDir dir_;
};

TEST_F(NotebookCatalogFileTest, NoFileIsAnEmptyCatalog) {
  EXPECT_EQ(outcome(), R"({"entries":[]})");
  // Looks for the folder and not just the file, since a load must not create even that.
  EXPECT_FALSE(fs::exists(file().parent_path())) << "loading never writes";
}

TEST_F(NotebookCatalogFileTest, FilesReadByTheRecordRules) {
  // 43 characters long. Behind the 30 of the envelope and the 12 of {"entries":[ it ends at column
  // 85, so the keys a case adds start at column 86.
  const std::string entry_head = R"({"notebook_id":"n","path":"/p","title":"T",)";
  const struct {
    const char* what;
    std::string text;
    // Error columns can be counted out. With last_seen missing, "pages":[]} adds 11 characters to
    // the 85 before it, and the error is at 96, the brace that closes the entry. With 1.5,
    // "last_seen": adds 12 and the number 3, which gives 100, the number's last character.
    std::string expected;  // the compact form read, or the error text
  } cases[] = {
      {"zero bytes", "", R"({"entries":[]})"},
      {"white space only", " \n",
       "notebook catalog malformed: envelope parse: EOF while parsing a value at line 2 column 0"},
      {"an empty payload", v1("{}"), R"({"entries":[]})"},
      {"no entries beside an unknown key", v1(R"({"entries":[],"colour":{"x":[1]}})"),
       R"({"entries":[]})"},
      {"version 0", R"({"schema_version":0,"payload":{}})",
       "notebook catalog malformed: schema_version 0 is not a valid version"},
      {"version 2", R"({"schema_version":2,"payload":"anything"})",
       "notebook catalog schema_version 2 is newer than max known 1"},
      {"an entry without its flags",
       v1(R"({"entries":[)" + entry_head + R"("last_seen":5,"pages":[]}]})"),
       R"({"entries":[{"notebook_id":"n","path":"/p","title":"T","last_seen":5,"truncated":false,"pages":[]}]})"},
      {"an entry without last_seen", v1(R"({"entries":[)" + entry_head + R"("pages":[]}]})"),
       "notebook catalog malformed: payload parse: missing field `last_seen` at line 1 column 96"},
      {"a last_seen with a fraction",
       v1(R"({"entries":[)" + entry_head + R"("last_seen":1.5,"pages":[]}]})"),
       "notebook catalog malformed: payload parse: invalid type: floating point `1.5`, expected "
       "i64 at line 1 column 100"},
      {"a null truncated",
       v1(R"({"entries":[)" + entry_head + R"("last_seen":1,"truncated":null,"pages":[]}]})"),
       "notebook catalog malformed: payload parse: invalid type: unit value, expected a "
       "boolean at line 1 column 115"},
      {"a page without archived_ancestor, canvases as arrays",
       v1(R"({"entries":[)" + entry_head +
          R"("last_seen":1,"pages":[{"id":"p","name":"P","canvases":[["c","sketch"],{"kind":"picture","id":"d","z":1}]}]}]})"),
       R"({"entries":[{"notebook_id":"n","path":"/p","title":"T","last_seen":1,"truncated":false,"pages":[{"id":"p","name":"P","canvases":[{"id":"c","kind":"sketch"},{"id":"d","kind":"picture"}]}]}]})"},
      {"a canvas without kind",
       v1(R"({"entries":[)" + entry_head +
          R"("last_seen":1,"pages":[{"id":"p","name":"P","canvases":[{"id":"c"}]}]}]})"),
       "notebook catalog malformed: payload parse: missing field `kind` at line 1 column 151"},
      {"a canvas array of one element",
       v1(R"({"entries":[)" + entry_head +
          R"("last_seen":1,"pages":[{"id":"p","name":"P","canvases":[["c"]]}]}]})"),
       "notebook catalog malformed: payload parse: invalid length 1, expected struct "
       "CatalogCanvas with 2 elements at line 1 column 146"},
      {"a canvas that is a number",
       v1(R"({"entries":[)" + entry_head +
          R"("last_seen":1,"pages":[{"id":"p","name":"P","canvases":[7]}]}]})"),
       "notebook catalog malformed: payload parse: invalid type: integer `7`, expected struct "
       "CatalogCanvas at line 1 column 142"},
      {"canvases that are not a list",
       v1(R"({"entries":[)" + entry_head +
          R"("last_seen":1,"pages":[{"id":"p","name":"P","canvases":{}}]}]})"),
       "notebook catalog malformed: payload parse: invalid type: map, expected a sequence at line "
       "1 column 140"},
      {"a key given twice keeps its last value", v1(R"({"entries":[{"x":1}],"entries":[]})"),
       R"({"entries":[]})"},
  };
  // The case with a doubled key also shows that the replaced value is not checked as a list of
  // entries: {"x":1} has no notebook_id and would be refused if it were.
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so nothing of a longer earlier case is left behind
    // the new text.
    write(c.text);
    EXPECT_EQ(outcome(), c.expected) << c.what;
    EXPECT_EQ(read(), c.text) << c.what << ": reading never rewrites";
  }
}

TEST_F(NotebookCatalogFileTest, FalseFlagsAreLeftOutAndReadBackEqual) {
  // `truncated` is false in both cases and still appears in both texts; just the other two flags
  // are left out.
  const struct {
    bool archived, ancestor;
    const char* compact;
  } cases[] = {
      {false, false,
       R"({"entries":[{"notebook_id":"nb-1","path":"/home/u/Trip.quillmark","title":"Trip",)"
       R"("last_seen":1700000000,"truncated":false,"pages":[{"id":"p-1","name":"Day one",)"
       R"("canvases":[{"id":"c-1","kind":"sketch"}]}]}]})"},
      {true, true,
       R"({"entries":[{"notebook_id":"nb-1","path":"/home/u/Trip.quillmark","title":"Trip",)"
       R"("last_seen":1700000000,"truncated":false,"is_archived":true,"pages":[{"id":"p-1",)"
       R"("name":"Day one","archived_ancestor":true,"canvases":[{"id":"c-1","kind":"sketch"}]}]}]})"},
  };
  for (const auto& c : cases) {
    const NotebookCatalog catalog = one_entry(c.archived, c.ancestor);
    EXPECT_EQ(NotebookCatalog::compact_text(catalog), c.compact);
    ASSERT_TRUE(NotebookCatalog::save(dir_.path(), catalog));
    EXPECT_EQ(read(), NotebookCatalog::file_text(catalog));
    // Searching the whole text is enough because neither key name occurs in the entry's values,
    // and "is_archived" is not part of "archived_ancestor".
    EXPECT_EQ(read().find("is_archived") != std::string::npos, c.archived);
    EXPECT_EQ(read().find("archived_ancestor") != std::string::npos, c.ancestor);
    auto loaded = NotebookCatalog::load(dir_.path());
    ASSERT_TRUE(loaded) << loaded.error().display();
    // With false flags the file lacks both keys, so equality here shows that the reader's defaults
    // bring them back.
    EXPECT_EQ(*loaded, catalog);
  }
}

TEST_F(NotebookCatalogFileTest, TheFileIsThePrettyEnvelope) {
  ASSERT_TRUE(NotebookCatalog::save(dir_.path(), one_entry(true, false)));
  // Pins the layout to the byte: two spaces for each level and no line feed after the last brace.
  EXPECT_EQ(read(), R"({
  "schema_version": 1,
  "payload": {
    "entries": [
      {
        "notebook_id": "nb-1",
        "path": "/home/u/Trip.quillmark",
        "title": "Trip",
        "last_seen": 1700000000,
        "truncated": false,
        "is_archived": true,
        "pages": [
          {
            "id": "p-1",
            "name": "Day one",
            "canvases": [
              {
                "id": "c-1",
                "kind": "sketch"
              }
            ]
          }
        ]
      }
    ]
  }
})");
  // Saving an empty catalog over the longer one must leave none of the old text, and an empty list
  // stays on one line.
  ASSERT_TRUE(NotebookCatalog::save(dir_.path(), {}));
  EXPECT_EQ(read(), "{\n  \"schema_version\": 1,\n  \"payload\": {\n    \"entries\": []\n  }\n}");
}

TEST_F(NotebookCatalogFileTest, ASaveMakesTheFolderOrSaysWhyItCannot) {
  // Neither of the two folders exists, so the save has to make several levels at once.
  const fs::path deeper = dir_.path() / "not" / "yet";
  ASSERT_TRUE(NotebookCatalog::save(deeper, one_entry(false, false)));
  EXPECT_TRUE(fs::is_regular_file(app_files_folder(deeper) / "notebook-catalog.json"));

  // A regular file stands where the application data folder should be, so no folder can be made
  // below it. The save fails at its create_dir stage, and the error names that stage.
  const fs::path blocked = dir_.path() / "a-file";
  std::ofstream(blocked) << "x";
  auto saved = NotebookCatalog::save(blocked, one_entry(false, false));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "notebook catalog io error during create_dir: Not a directory (os error 20)");
}

TEST(CatalogPageTest, SerializeAppendsTheCompactForm) {
  // The bracket already in the string shows that serialize appends and does not overwrite. It adds
  // no separator, so the caller puts the comma between pages.
  std::string out = "[";
  CatalogPage::serialize({"p", "Nam\xC3\xA9", false, {}}, out);
  out += ',';
  CatalogPage::serialize({"q", "Q", true, {{"c", "picture"}, {"d", "rich_text"}}}, out);
  EXPECT_EQ(out,
            "[{\"id\":\"p\",\"name\":\"Nam\xC3\xA9\",\"canvases\":[]},{\"id\":\"q\",\"name\":\"Q\","
            "\"archived_ancestor\":true,\"canvases\":[{\"id\":\"c\",\"kind\":\"picture\"},{\"id\":"
            "\"d\",\"kind\":\"rich_text\"}]}");
}

TEST_F(NotebookCatalogFileTest, AnUpdateReportsWhatItSavedAndNothingWhenTheLoadFails) {
  std::vector<std::size_t> reported;
  const auto add = [](NotebookCatalog& c) {
    c.entries.push_back(one_entry(false, false).entries[0]);
  };
  const auto report = [&](const NotebookCatalog& c) { reported.push_back(c.entries.size()); };
  ASSERT_TRUE(NotebookCatalog::update(dir_.path(), add, report));
  ASSERT_TRUE(NotebookCatalog::update(dir_.path(), add, report));
  // The second count is 2 because the second update loaded what the first had saved. Both added
  // the same notebook_id: update does not merge duplicates, which is left to the `change`
  // function.
  EXPECT_EQ(reported, (std::vector<std::size_t>{1, 2}));

  // The envelope is valid but its payload is a number, so the load fails before there is a catalog
  // to change.
  write(v1("5"));
  bool changed = false;
  auto failed =
      NotebookCatalog::update(dir_.path(), [&](NotebookCatalog&) { changed = true; }, report);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "notebook catalog malformed: payload parse: invalid type: integer `5`, expected struct "
            "NotebookCatalog at line 1 column 31");
  EXPECT_FALSE(changed);
  // Still the two reports from before: the failed update did not call `report`.
  EXPECT_EQ(reported.size(), 2u);
  // The unreadable file is kept as it was, not replaced by an empty catalog.
  EXPECT_EQ(read(), v1("5"));
}

// Whatever its strings and numbers hold, a saved catalog loads again, the same but for the
// bytes that are not UTF-8 (each written as U+FFFD), and saving what was
// loaded writes the same bytes again.
TEST_F(NotebookCatalogFileTest, EveryCatalogSavedLoadsBackAndSavesTheSameBytes) {
  // Covers the empty string, characters that JSON must escape, valid UTF-8 of two, three and four
  // bytes, and invalid bytes: 0xFF, a lead byte with no continuation, and an encoded surrogate.
  // The NUL is added as a separate string because a literal converted from a char pointer would
  // end there.
  const std::string awkward[] = {
      "",
      "quote \" backslash \\ solidus / tab \t line \n nul " + std::string(1, '\0') + " bell \x07",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 delete \x7F",
      "not UTF-8: \xFF \xC3 \xED\xA0\x80 end",
  };
  NotebookCatalog catalog;
  // Takes the values minimum, 0, maximum, 0 over the four entries, so both ends of the 64-bit
  // range go through the file.
  std::int64_t seen = std::numeric_limits<std::int64_t>::min();
  for (const std::string& text : awkward) {
    CatalogNotebookEntry entry{text, text, text, seen, true, true, {}};
    // Even-numbered pages have the ancestor flag and odd ones do not, so each entry mixes pages
    // with the key written and pages with it left out.
    for (int p = 0; p < 300; ++p) {
      entry.pages.push_back(
          {text + std::to_string(p), text, p % 2 == 0, {{text, text}, {"c", "sketch"}}});
    }
    catalog.entries.push_back(std::move(entry));
    seen = seen == 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  // Built by applying the replacement to each string, as the loaded catalog cannot equal the
  // original where bytes were invalid. The first three strings are valid UTF-8 and stay unchanged.
  NotebookCatalog expected = catalog;
  for (CatalogNotebookEntry& entry : expected.entries) {
    for (std::string* text : {&entry.notebook_id, &entry.path, &entry.title}) {
      *text = to_lossy_utf8(*text);
    }
    for (CatalogPage& page : entry.pages) {
      page.id = to_lossy_utf8(page.id);
      page.name = to_lossy_utf8(page.name);
      for (CatalogCanvas& canvas : page.canvases) {
        canvas.id = to_lossy_utf8(canvas.id);
        canvas.kind = to_lossy_utf8(canvas.kind);
      }
    }
  }

  ASSERT_TRUE(NotebookCatalog::save(dir_.path(), catalog));
  const std::string first = read();
  EXPECT_EQ(first, NotebookCatalog::file_text(catalog));
  auto loaded = NotebookCatalog::load(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, expected);
  ASSERT_TRUE(NotebookCatalog::save(dir_.path(), *loaded));
  // After one pass the strings are valid UTF-8, so there is nothing left to replace and the second
  // save must repeat the first byte for byte.
  EXPECT_EQ(read(), first);
}

}  // namespace
}  // namespace qm::notebook_catalog
