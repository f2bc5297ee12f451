// The page-copy engine on a real migrated notebook database, in template
// mode above all: which canvases keep their content, what an emptied canvas
// of each kind is written with, and how the table copies are chosen. Plain
// copies run end to end through the command in
// desktop/template_headless_test.cc.
//
// The table store lies above this module; its two copies are stood in for
// by functions that answer which of them was called.
#include "svc-file/templates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "svc-file/rich_text_docs.h"
#include "svc-file/sketch_docs.h"
#include "testing/notebook/instances.h"

namespace qm::templates {
namespace {

using testing::exec_sql;
using testing::query_text;
using Json = nlohmann::ordered_json;

// Plays a source canvas that has no dataset: it writes nothing and reports success, so the copy
// goes on.
CopyResult<void> no_dataset(sqlite::Database&, std::string_view, std::string_view) { return {}; }
// The text comes back as an error because a TableCopies function has no other result.
// copy_page_canvases hands that error up unchanged, so a test reads the function's name from
// map.error().
CopyResult<void> says_with_cells(sqlite::Database&, std::string_view, std::string_view) {
  return std::unexpected(std::string("with cells"));
}
CopyResult<void> says_blank_rows(sqlite::Database&, std::string_view, std::string_view) {
  return std::unexpected(std::string("blank rows"));
}
constexpr TableCopies kNoDatasets{&no_dataset, &no_dataset};
// The members are filled by position, with_cells first and blank_rows second. Swapping them would
// turn the table test's expectations around.
constexpr TableCopies kNamedCopies{&says_with_cells, &says_blank_rows};

class TemplateCopyTest : public ::testing::Test {
 protected:
  // A canvas of `kind` with `settings` on the source page.
  std::string place(std::string_view kind, std::string_view settings) {
    // picture() fills in a complete canvas and only the kind and settings are replaced. The source
    // hash therefore stays the one picture() sets, blob_a, whatever the kind.
    instances::NewInstance canvas = db_.picture(db_.page.id);
    canvas.kind = std::string(kind);
    canvas.settings = std::string(settings);
    return db_.place(canvas).id;
  }

  // Template copy of the source page onto the other page.
  CopyResult<CanvasIdMap> copy(const std::optional<std::string>& placeholder,
                               const TableCopies& tables = kNoDatasets) {
    // The engine expects a connection its caller has locked. The guard lives until the copy has
    // returned, and the helpers that read the result run after that.
    auto guard = testing::lock_for_test(db_.conn());
    return copy_page_canvases(guard.db(), db_.page.id, db_.other.id, CopyMode::template_page,
                              placeholder, tables);
  }

  std::string column(const std::string& id, std::string_view name) {
    return query_text(db_.conn(), "SELECT " + std::string(name) +
                                      " FROM canvas_instances WHERE id = '" + id + "'");
  }
  // "data|schema_version" of a document, or "none".
  std::string document(std::string_view table, const std::string& id) {
    // The version is joined on so that one comparison covers both columns: data {"v":3} at version
    // 3 reads {"v":3}|3.
    const std::string doc =
        query_text(db_.conn(), "SELECT data || '|' || schema_version FROM " + std::string(table) +
                                   " WHERE instance_id = '" + id + "'");
    // A stored document yields at least the "|", so an empty text means that no row was found.
    return doc.empty() ? "none" : doc;
  }
  // Inserts the row directly instead of through seed and update, so a test can choose any data and
  // version. The data is placed between single quotes in the SQL and must not contain one.
  void give_document(std::string_view table, const std::string& id, std::string_view data,
                     int version) {
    exec_sql(db_.conn(), "INSERT INTO " + std::string(table) +
                             "(instance_id, data, schema_version, created_at, updated_at) "
                             "VALUES ('" +
                             id + "', '" + std::string(data) + "', " + std::to_string(version) +
                             ", 1, 1)");
  }

  testing::CanvasDb db_;
  // Must be declared after db_, because members are initialised in declaration order and this one
  // reads db_.blob_b. The canvases from place() stand on blob_a, so the two hashes tell a
  // placeholder copy from a copy that took over its source's hash.
  const std::string placeholder_ = db_.blob_b;
};

TEST_F(TemplateCopyTest, OnlyTheJsonValueTrueKeepsACanvasContent) {
  // 200 arrays inside one another, 400 bytes in all. settings_object gives no object for it, so
  // the canvas counts as not kept and its settings are copied unchanged.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    std::string settings;
    bool kept;
  } cases[] = {
      {R"({"templateKeepContent":true})", true},
      {R"({"a":1,"templateKeepContent":true,"scrollTopPx":4})", true},
      {R"({"templateKeepContent":"true","scrollTopPx":4})", false},
      {R"({"templateKeepContent":false})", false},
      {R"({"templateKeepContent":1})", false},
      {R"({"other":true})", false},
      {"not json {", false},
      {"[true]", false},
      {deep, false},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 60 characters, since the nested case is 400 bytes long.
    SCOPED_TRACE(c.settings.substr(0, 60));
    const std::string sketch = place("sketch", c.settings);
    // Version 3 differs from the version 1 that seed_sketch writes, so data and version both show
    // whether the document was copied or seeded.
    give_document("sketch_instances", sketch, R"({"v":3,"strokes":[[1,2]]})", 3);
    auto map = copy(placeholder_);
    ASSERT_TRUE(map.has_value()) << map.error();
    const std::string& copied = map->at(sketch);
    EXPECT_EQ(document("sketch_instances", copied),
              c.kept ? R"({"v":3,"strokes":[[1,2]]}|3)" : std::string(sketch_docs::kSeed) + "|1");
    // Kept settings are the source's bytes; emptied ones lose only the
    // scroll offsets.
    const bool scrolled = c.settings.find("scrollTopPx") != std::string::npos;
    // Works out the expected settings from the case itself.
    // {"templateKeepContent":"true","scrollTopPx":4} is emptied and becomes
    // {"templateKeepContent":"true"}, while the kept case with scrollTopPx stays whole.
    std::string expected = c.settings;
    if (!c.kept && scrolled) {
      // Reached only for cases that name scrollTopPx, and those are valid JSON objects. The
      // ordered type keeps the keys in source order, which the text comparison needs.
      Json object = Json::parse(c.settings);
      object.erase("scrollTopPx");
      expected = object.dump();
    }
    EXPECT_EQ(column(copied, "settings"), expected);
    // A sketch is not a placeholder kind, so its copy takes the source's hash whether it is kept
    // or emptied.
    EXPECT_EQ(column(copied, "source_hash"), db_.blob_a);
    // Clears both pages. Otherwise the next case would copy this sketch again along with its own.
    exec_sql(db_.conn(), "DELETE FROM canvas_instances");
  }
}

TEST_F(TemplateCopyTest, AnEmptiedPictureOrCalendarStandsOnThePlaceholder) {
  const struct {
    std::string kind, settings, expected;
  } cases[] = {
      {"picture",
       R"({"scrollTopPx":5,"caption":{"text":"x"},"rotation":90,"scale":2,"hidden":false,)"
       R"("renderMode":"fit","templateKeepContent":"yes"})",
       R"({"placeholder":true,"hidden":false,"templateKeepContent":"yes","renderMode":"fit",)"
       R"("rotation":90})"},
      {"calendar", R"({"layoutMode":"week","rotation":90,"scale":1.5,"frameAppearance":{"a":[1]}})",
       R"({"placeholder":true,"frameAppearance":{"a":[1]},"scale":1.5,"layoutMode":"week"})"},
      {"picture", "not json", R"({"placeholder":true})"},
      {"calendar", R"(["rotation"])", R"({"placeholder":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.settings);
    const std::string source = place(c.kind, c.settings);
    // Gives the source markup that a kept picture would carry over, so that "none" on the copy
    // shows it was left behind.
    give_document("sketch_instances", source, R"({"v":1,"strokes":[[9]]})", 2);
    auto map = copy(placeholder_);
    ASSERT_TRUE(map.has_value()) << map.error();
    const std::string& copied = map->at(source);
    // Keys follow the order of kPlaceholderKeys, not of the source: the calendar's scale comes
    // before layoutMode although its source has them the other way round. The picture loses scale
    // and the calendar loses rotation, as each belongs to the other kind. "yes" does not keep the
    // content, but it is still carried over as a value.
    EXPECT_EQ(column(copied, "settings"), c.expected);
    EXPECT_EQ(column(copied, "source_hash"), placeholder_);
    EXPECT_EQ(document("sketch_instances", copied), "none") << "an emptied picture has no markup";
    exec_sql(db_.conn(), "DELETE FROM canvas_instances");
  }
  // The placeholder blob counts its canvases like any other source.
  place("picture", "{}");
  // The copies made in the loop are deleted by now and the source picture stands on blob_a, so a
  // count of 1 can only come from this one copy.
  ASSERT_TRUE(copy(placeholder_).has_value());
  EXPECT_EQ(
      query_text(db_.conn(), "SELECT refcount FROM blobs WHERE hash = '" + placeholder_ + "'"),
      "1");
}

TEST_F(TemplateCopyTest, WithoutAPlaceholderAnEmptiedPictureOrCalendarFails) {
  for (const std::string_view kind : {"picture", "calendar"}) {
    // The picture of the first round is still on the source page. Left there, it could raise the
    // error that the calendar round means to get from the calendar.
    exec_sql(db_.conn(), "DELETE FROM canvas_instances");
    place(kind, "{}");
    auto map = copy(std::nullopt);
    ASSERT_FALSE(map.has_value()) << kind;
    // Spelled out instead of using kMissingPlaceholder, so a change to the reply text shows up
    // here.
    EXPECT_EQ(map.error(), "internal: missing placeholder blob");
  }
  // A kept picture needs none, nor does any other emptied kind.
  exec_sql(db_.conn(), "DELETE FROM canvas_instances");
  // copy_row answers for a kept canvas before it looks at the placeholder hash. This picture also
  // has no markup, which copy_sketch accepts for pictures by writing no document.
  place("picture", R"({"templateKeepContent":true})");
  place("rich_text", "{}");
  EXPECT_TRUE(copy(std::nullopt).has_value());
}

TEST_F(TemplateCopyTest, AnEmptiedRichTextGetsTheParagraphSeed) {
  // The scroll keys stand between and after the others, so the expected {"a":1,"b":[2]} also shows
  // that the remaining keys keep their order.
  const std::string scrolled =
      place("rich_text", R"({"a":1,"scrollTopPx":3,"b":[2],"scrollLeftPx":4})");
  // The extra spaces would vanish if the settings were parsed and written again. They survive
  // because without_scroll_keys returns the source text when neither scroll key is present.
  const std::string spaced = place("rich_text", R"({ "a" : 1 })");
  const std::string kept = place("rich_text", R"({"templateKeepContent":true,"scrollTopPx":3})");
  // Version 4 sets these documents apart from the seed, which is written at version 1.
  for (const std::string& id : {scrolled, spaced, kept}) {
    give_document("rich_text_instances", id, R"({"type":"doc","content":[]})", 4);
  }
  auto map = copy(placeholder_);
  ASSERT_TRUE(map.has_value()) << map.error();
  const std::string paragraph = std::string(rich_text_docs::kParagraphSeed) + "|1";
  EXPECT_EQ(column(map->at(scrolled), "settings"), R"({"a":1,"b":[2]})");
  EXPECT_EQ(document("rich_text_instances", map->at(scrolled)), paragraph);
  EXPECT_EQ(column(map->at(spaced), "settings"), R"({ "a" : 1 })") << "copied byte for byte";
  EXPECT_EQ(document("rich_text_instances", map->at(spaced)), paragraph);
  EXPECT_EQ(column(map->at(kept), "settings"), R"({"templateKeepContent":true,"scrollTopPx":3})");
  EXPECT_EQ(document("rich_text_instances", map->at(kept)), R"({"type":"doc","content":[]}|4)");
}

TEST_F(TemplateCopyTest, ATableKeptCopiesItsCellsAndAnEmptiedOneBlankRows) {
  const struct {
    std::string kind, settings, copy;
  } cases[] = {
      {"spreadsheet", R"({"templateKeepContent":true})", "with cells"},
      {"database", R"({"templateKeepContent":true})", "with cells"},
      {"spreadsheet", "{}", "blank rows"},
      {"database", R"({"templateKeepContent":"true"})", "blank rows"},
  };
  for (const auto& c : cases) {
    // Leaves one table per case. The first table copied ends the whole copy with its error, so an
    // earlier table could answer for this one.
    exec_sql(db_.conn(), "DELETE FROM canvas_instances");
    place(c.kind, c.settings);
    auto map = copy(placeholder_, kNamedCopies);
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error(), c.copy) << c.kind << " " << c.settings;
  }
  // A plain copy keeps every table's cells.
  auto guard = testing::lock_for_test(db_.conn());
  // The canvas left by the loop is the database marked with the text "true", which got blank rows
  // in template mode. Here keeps_content answers true before reading any settings, so the mode
  // alone makes the difference.
  auto plain = copy_page_canvases(guard.db(), db_.page.id, db_.other.id, CopyMode::plain,
                                  std::nullopt, kNamedCopies);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "with cells");
}

// Page settings on a real notebook: the canvas references rewritten through
// a map of copies, everything else kept, and the size bound.
class PageSettingsTest : public ::testing::Test {
 protected:
  void set_settings(const std::string& page, const std::optional<std::string>& text) {
    auto guard = testing::lock_for_test(db_.conn());
    // NULL needs its own statement, since copy_page_settings treats a NULL column differently from
    // a text, even an empty one.
    if (text) {
      testing::exec_with(guard.db(), "UPDATE nodes SET settings = ?2 WHERE id = ?1", page, *text);
    } else {
      testing::exec_with(guard.db(), "UPDATE nodes SET settings = NULL WHERE id = ?1", page);
    }
  }
  CopyResult<void> copy_settings(const std::string& source) {
    auto guard = testing::lock_for_test(db_.conn());
    return copy_page_settings(guard.db(), source, db_.other.id, map_);
  }
  std::string dest_settings() {
    return query_text(db_.conn(), "SELECT settings FROM nodes WHERE id = '" + db_.other.id + "'");
  }

  testing::CanvasDb db_;
  const std::string a_ = "0190000a-0000-7000-8000-000000000001";
  const std::string b_ = "0190000b-0000-7000-8000-000000000002";
  const std::string foreign_ = "0190000f-0000-7000-8000-000000000003";
  // Each copy id is the source id with its first character replaced: 0190000a-... becomes
  // A190000a-.... The length stays the same, which the size test relies on. foreign_ is left out
  // on purpose, and the map must be declared after the ids it reads.
  const CanvasIdMap map_ = {{a_, "A" + a_.substr(1)}, {b_, "B" + b_.substr(1)}};
};

TEST_F(PageSettingsTest, CanvasReferencesPointAtTheCopies) {
  const std::string A = map_.at(a_), B = map_.at(b_);
  // formTargetId names a copied canvas and would be rewritten if this text were read as an object.
  // That it arrives unchanged shows the whole text was passed over.
  const std::string deep = R"({"formTargetId":")" + a_ + R"(","d":)" + std::string(200, '[') +
                           std::string(200, ']') + "}";
  const struct {
    std::string source, expected;
  } cases[] = {
      {R"({"x":1,"formTabOrder":[")" + a_ + R"(",")" + foreign_ + R"(",")" + b_ +
           R"("],"formTargetId":")" + foreign_ + R"(","formDestination":{"kind":"canvas","id":")" +
           a_ + R"("},"y":[2]})",
       R"({"x":1,"formTabOrder":[")" + A + R"(",")" + B + R"("],"formTargetId":")" + foreign_ +
           R"(","formDestination":{"kind":"canvas","id":")" + A + R"("},"y":[2]})"},
      {R"({"formTargetId":")" + b_ + R"(","formDestination":{"kind":"table","id":")" + a_ +
           R"("}})",
       R"({"formTargetId":")" + B + R"(","formDestination":{"kind":"table","id":")" + a_ +
           R"("}})"},
      {R"({ "formTabOrder" : "not a list" })", R"({"formTabOrder":"not a list"})"},
      {R"([ 1, 2 ])", R"([ 1, 2 ])"},
      {"not json {", "not json {"},
      // Too deep for the reader: not an object, copied as it is.
      {deep, deep},
  };
  for (const auto& c : cases) {
    set_settings(db_.page.id, c.source);
    ASSERT_TRUE(copy_settings(db_.page.id).has_value()) << c.source;
    // An id that was not copied is dropped from formTabOrder but stays in formTargetId. An object
    // is always written anew, so { "formTabOrder" : "not a list" } loses its spaces, while [ 1, 2
    // ] is no object and keeps them.
    EXPECT_EQ(dest_settings(), c.expected);
  }
}

TEST_F(PageSettingsTest, NullSettingsLeaveTheDestinationAlone) {
  // The destination starts with a text of its own, so an unwanted write would be seen.
  set_settings(db_.other.id, R"({"mine":true})");
  set_settings(db_.page.id, std::nullopt);
  ASSERT_TRUE(copy_settings(db_.page.id).has_value());
  EXPECT_EQ(dest_settings(), R"({"mine":true})");
  // No node has this id, so the query finds no row. That is an error, unlike a row whose settings
  // are NULL.
  EXPECT_EQ(copy_settings("01890000-0000-7000-8000-000000000000").error(), "page not found");
}

TEST_F(PageSettingsTest, AtMost65536BytesAreWritten) {
  // `formTargetId` is rewritten to an id of the same length, so the size
  // after the rewrite is the size of the text given.
  const std::string head = R"({"formTargetId":")" + a_ + R"(","pad":")";
  // Head and tail are written without spaces, as dump() writes them, so parsing and writing again
  // does not change the length.
  const std::string tail = R"("})";
  for (const std::size_t size : {kMaxPageSettingsBytes, kMaxPageSettingsBytes + 1}) {
    // Resets the destination so that the refused size can be seen to have written nothing.
    set_settings(db_.other.id, "{}");
    // Pads to exactly the wanted size. Head is 62 bytes and tail 2, so 65536 takes 65472 letters
    // and 65537 takes one more. The letter p needs no escape, so each stays one byte.
    set_settings(db_.page.id, head + std::string(size - head.size() - tail.size(), 'p') + tail);
    auto copied = copy_settings(db_.page.id);
    if (size == kMaxPageSettingsBytes) {
      ASSERT_TRUE(copied.has_value()) << copied.error();
      EXPECT_EQ(dest_settings().size(), size);
      // Finding the copy's id shows that the settings at the limit were rewritten and not just
      // passed through.
      EXPECT_NE(dest_settings().find(map_.at(a_)), std::string::npos);
    } else {
      ASSERT_FALSE(copied.has_value());
      EXPECT_EQ(copied.error(), "internal: page settings too large");
      // The size is checked before the update runs, so the destination still holds its reset
      // value.
      EXPECT_EQ(dest_settings(), "{}");
    }
  }
  // A text that is no object is bounded the same way.
  set_settings(db_.page.id, std::string(kMaxPageSettingsBytes + 1, 'x'));
  EXPECT_EQ(copy_settings(db_.page.id).error(), "internal: page settings too large");
}

TEST(RemapFormTabOrder, KeepsOnlyCopiedIdsInTheirOrder) {
  const CanvasIdMap map = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  // Traced in order: "b" gives "B", 5 and null are not strings, "x" is not in the map, "a" gives
  // "A", the object and the inner list are skipped although they hold "c", and the last "b" gives
  // "B" again, since repeats are kept.
  const Json entries = Json::parse(R"(["b", 5, null, "x", "a", {"id":"c"}, ["c"], "b"])");
  // The lists go in and come out as the records engine's values.
  const auto remapped = [&](const Json& list) {
    // The result of from_ordered_json is dereferenced unchecked, so lists given here must be
    // shallow enough for it to read.
    return records::to_ordered_json(remap_form_tab_order(*records::from_ordered_json(list), map));
  };
  EXPECT_EQ(remapped(entries).dump(), R"(["B","A","B"])");
  // An empty list must come back as an empty array, not as null or a missing value.
  EXPECT_EQ(remapped(Json::array()).dump(), "[]");
}

}  // namespace
}  // namespace qm::templates
