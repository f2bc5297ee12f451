// Process-level tests of the rich-text commands: the real `quillmark
// --headless` on real notebooks, pages made with the tree commands, rows
// read back and triggers added with the sqlite3 shell behind the program's
// back, the notebook's settings file written with `set_bundle_settings` or
// replaced by hand, and the audit events read back from the day's audit
// file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process/canvas_page.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::rich_text_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::doc_text;
using testing::err_text;
using testing::Headless;
using testing::instance_id;
using testing::ok_text;
using testing::req;
using testing::set_doc;
using testing::sha256sum;

// No test here makes a page or canvas with this id, so a command given it has to answer that the
// thing was not found.
constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-00000000dead";
// Compared as plain text with the command's answer and with the stored column, so the order of the
// keys and the lack of spaces count.
constexpr std::string_view kParagraph = R"({"type":"doc","content":[{"type":"paragraph"}]})";
constexpr std::string_view kHeading =
    R"({"type":"doc","content":[{"type":"heading","attrs":{"level":1}}]})";

// The base fixture supplies the page, the paths and the audit reader. The tests call `finish`
// before they read rows or audit events, so what they compare is what the ended program left on
// disk.
class RichTextCommandsTest : public testing::CanvasPageTest {
 protected:
  // A create request on the page, 10 × 10 at (-5, -6) in layer -1.
  Json create(const Json& extra = Json::object()) const {
    // Without `extra` the request has no `page_opening` key at all, which is a case of its own
    // beside true, false and null.
    Json body = {{"page_id", page_}, {"x", -5},       {"y", -6},         {"width", 10},
                 {"height", 10},     {"z_index", -1}, {"settings", "{}"}};
    // A key already in the body is overwritten and a new one is added. A null value is sent as
    // null, not dropped.
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return req(body);
  }
  std::string create_id(Headless& app, const Json& extra = Json::object()) {
    return app.ok("create_rich_text_instance", create(extra))["id"].get<std::string>();
  }

  std::string sql(const std::string& statement) const {
    return testing::sqlite3_value(db_, statement);
  }
};

TEST_F(RichTextCommandsTest, NewCanvasesShareTheMarkerBlobAndStartWithAParagraph) {
  Headless app(data_.path());
  open(app);
  const Json first = app.ok("create_rich_text_instance", create());
  const Json second = app.ok("create_rich_text_instance", create());
  // The hash is that of a fixed marker text, not of the document the canvas starts with; this is
  // why two separate canvases can answer the same `source_hash`.
  const std::string marker = sha256sum("pellark:rich_text:blank:v1");
  EXPECT_EQ(first["source_hash"], marker);
  EXPECT_EQ(second["source_hash"], marker);
  EXPECT_EQ((Json::array({first["kind"], first["x"], first["y"], first["z_index"],
                          first["schema_version"], first["lifecycle"]})),
            (Json::array({"rich_text", -5, -6, -1, 1, "active"})));
  const std::string id = first["id"].get<std::string>();
  EXPECT_EQ(app.text("get_rich_text_instance", instance_id(id)), doc_text(kParagraph));
  EXPECT_EQ(app.finish(), 0);

  // One blob row serves both canvases: 2 is the number of references, one for each create, and 26
  // is the length of the marker text in bytes.
  EXPECT_EQ(sql("SELECT refcount || ' ' || size_bytes FROM blobs WHERE hash = '" + marker + "'"),
            "2 26");
  // The document itself lies in the canvas's own row, already filled by the create, so the read
  // above did not make it up from an empty row.
  EXPECT_EQ(sql("SELECT data || '|' || schema_version FROM rich_text_instances "
                "WHERE instance_id = '" +
                id + "'"),
            std::string(kParagraph) + "|1");
  // The audit line carries only the first 8 hex digits of the hash and no canvas id, so two
  // creates on the same page give two equal lines.
  const std::string created =
      "instance_created page_id=" + page_ + " kind=rich_text sha256_prefix=" + marker.substr(0, 8);
  EXPECT_EQ(canvas_events(), (std::vector<std::string>{created, created}));
}

TEST_F(RichTextCommandsTest, TheOpeningCanvasOfAPageFollowsTheHeadingSetting) {
  Headless app(data_.path());
  open(app);
  // Reads the whole settings record and writes it back with one key changed, so the other settings
  // keep their values. The program stays up, so the next create has to see the new value without a
  // restart.
  const auto set_h1 = [&](bool enabled) {
    Json settings = app.ok("get_bundle_settings", req({{"bundle_root", trip_.string()}}));
    settings["h1_default_enabled"] = enabled;
    app.ok("set_bundle_settings", req({{"bundle_root", trip_.string()}, {"settings", settings}}));
  };
  // Makes a new canvas on each call, because the first document is chosen at creation and an older
  // canvas would still show the earlier choice. All of them lie on one page, so the request's flag
  // decides, not whether the page is still empty.
  const auto seed_of = [&](const Json& extra) {
    const std::string id = create_id(app, extra);
    return app.ok("get_rich_text_instance", instance_id(id))["data"].get<std::string>();
  };
  const Json opening = {{"page_opening", true}};
  const Json not_opening = {{"page_opening", false}};

  // No settings file: the defaults ask for a heading.
  EXPECT_EQ(seed_of(opening), kHeading);
  // A false flag and a missing one both give a paragraph, even while the setting asks for
  // headings.
  EXPECT_EQ(seed_of(not_opening), kParagraph);
  EXPECT_EQ(seed_of(Json::object()), kParagraph);
  set_h1(false);
  EXPECT_EQ(seed_of(opening), kParagraph);
  set_h1(true);
  EXPECT_EQ(seed_of(opening), kHeading);
  EXPECT_EQ(seed_of(not_opening), kParagraph);
  // A settings file that cannot be read counts as no heading.
  const fs::path file = trip_ / ".settings" / "settings.json";
  // The file has to go first, since a directory cannot be made where a file exists. A directory at
  // that path fails to read as a file whatever the user's rights, and it differs from the missing
  // file above, which gave a heading.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(seed_of(opening), kParagraph);

  // An explicit null is refused while the arguments are read, although leaving the field out is
  // accepted as false.
  EXPECT_EQ(app.text("create_rich_text_instance", create({{"page_opening", nullptr}})),
            err_text("invalid args `req` for command `create_rich_text_instance`: invalid type: "
                     "unit value, expected a boolean"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(RichTextCommandsTest, DocumentsAreStoredByteForByteUpToEightMebibytes) {
  Headless app(data_.path());
  open(app);
  const std::string id = create_id(app);
  // Broken JSON on purpose, holding both the six characters of an escape and the two raw UTF-8
  // bytes of the same letter. Parsing and writing it anew would fail or change one of them, so
  // only untouched storage gives it back equal.
  const std::string not_json = "{\"type\": \"doc\", unfinished \\u00e9 \xc3\xa9";
  EXPECT_EQ(app.text("set_rich_text_instance_doc", set_doc(id, not_json)), ok_text("null"));
  EXPECT_EQ(app.text("get_rich_text_instance", instance_id(id)), doc_text(not_json));

  // 8388608 is 8 × 1024 × 1024. A document of exactly that many bytes is taken, and one byte more
  // is refused.
  const std::string cap(8388608, 'r');
  EXPECT_EQ(app.text("set_rich_text_instance_doc", set_doc(id, cap)), ok_text("null"));
  EXPECT_EQ(app.text("set_rich_text_instance_doc", set_doc(id, cap + "r")),
            err_text("rich_text doc exceeds 8388608 byte cap"));
  // The refused write must leave the document before it in place, whole.
  EXPECT_EQ(app.ok("get_rich_text_instance", instance_id(id))["data"], cap);
  // An empty document is a valid value: it reads back as empty text, not as a document that was
  // not found.
  EXPECT_EQ(app.text("set_rich_text_instance_doc", set_doc(id, "")), ok_text("null"));
  EXPECT_EQ(app.text("get_rich_text_instance", instance_id(id)), doc_text(""));
  EXPECT_EQ(app.finish(), 0);

  const std::string updated = "instance_updated instance_id=" + id + " kind=rich_text";
  const std::vector<std::string> seen = canvas_events();
  // Stepping past the first event of an empty list would be undefined, so this check has to stop
  // the test first.
  ASSERT_FALSE(seen.empty());
  // The skipped first event is the create. The other four follow the order of the writes: broken
  // JSON, full size, refused, empty.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
            (std::vector<std::string>{updated, updated,
                                      "instance_rejected reason=payload_too_large", updated}));
}

TEST_F(RichTextCommandsTest, OnlyARichTextCanvasTakesADocument) {
  Headless app(data_.path());
  open(app);
  const std::string sketch = app.ok("create_sketch_instance", req({{"page_id", page_},
                                                                   {"x", 0},
                                                                   {"y", 0},
                                                                   {"width", 1},
                                                                   {"height", 1},
                                                                   {"z_index", 0},
                                                                   {"settings", "{}"}}))["id"]
                                 .get<std::string>();
  // A write tells a canvas of another kind from an id that does not exist; the reads below give
  // one answer for both.
  EXPECT_EQ(app.text("set_rich_text_instance_doc", set_doc(sketch, "{}")),
            err_text("instance is not a rich_text canvas"));
  EXPECT_EQ(app.text("set_rich_text_instance_doc", set_doc(kUnknownId, "{}")),
            err_text("instance not found"));
  EXPECT_EQ(app.text("get_rich_text_instance", instance_id(sketch)),
            err_text("rich_text doc not found"));
  EXPECT_EQ(app.text("get_rich_text_instance", instance_id(kUnknownId)),
            err_text("rich_text doc not found"));
  EXPECT_EQ(app.finish(), 0);

  // The refused write of `{}` has not touched the sketch's own data.
  EXPECT_EQ(sql("SELECT data FROM sketch_instances"), R"({"v":1,"strokes":[]})");
  const std::vector<std::string> seen = canvas_events();
  ASSERT_FALSE(seen.empty());
  // Only the two refused writes leave an event; the two refused reads leave none.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
            (std::vector<std::string>{"instance_rejected reason=wrong_kind",
                                      "instance_rejected reason=not_found"}));
}

TEST_F(RichTextCommandsTest, ARefusedCreateLeavesNoCanvas) {
  Headless app(data_.path());
  open(app);
  Json lost = create();
  // `req` puts the body under a "req" key, so the page id to replace lies one level down.
  lost["req"]["page_id"] = kUnknownId;
  EXPECT_EQ(app.text("create_rich_text_instance", lost),
            err_text("node not found: " + std::string(kUnknownId)));
  // Makes the insert of the document row fail inside the database, while nothing hinders the
  // canvas row. The create must then take back whatever it had already written.
  testing::sqlite3_shell(db_,
                         "CREATE TRIGGER refuse_seed BEFORE INSERT ON rich_text_instances "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(app.text("create_rich_text_instance", create({{"page_opening", true}})),
            err_text("rich_text doc seed failed"));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "0");
  // The marker blob outlives the refused creates, with no reference to it. The bare `refcount`
  // beside `count(*)` is well defined only because the table has a single row.
  EXPECT_EQ(sql("SELECT count(*) || ' ' || refcount FROM blobs"), "1 0");
  EXPECT_EQ(canvas_events(),
            (std::vector<std::string>{"instance_rejected reason=page_missing",
                                      "instance_rejected reason=satellite_seed_failed"}));
}

TEST_F(RichTextCommandsTest, ANotebookOpenReadOnlyServesReadsAndRefusesWrites) {
  std::string id;
  {
    Headless app(data_.path());
    open(app);
    id = create_id(app);
    EXPECT_EQ(app.finish(), 0);
  }
  // Changed between the two runs, so no program has the database open. The next open finds this
  // version and serves the notebook read-only.
  testing::sqlite3_shell(db_, "PRAGMA user_version = 19;");
  Headless app(data_.path());
  open(app);
  EXPECT_EQ(app.text("get_rich_text_instance", instance_id(id)), doc_text(kParagraph));
  // The create already fails at storing the blob, so its message differs from that of the write
  // below, though the audit trail gives both the reason `internal`.
  EXPECT_EQ(app.text("create_rich_text_instance", create()),
            err_text("internal: blob store failed"));
  EXPECT_EQ(app.text("set_rich_text_instance_doc", set_doc(id, "{}")),
            err_text("notebook is open read-only"));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "1");
  EXPECT_EQ(sql("SELECT data FROM rich_text_instances"), kParagraph);
  const std::vector<std::string> seen = canvas_events();
  ASSERT_FALSE(seen.empty());
  // The day's audit file spans both runs: the skipped first event is the create of the first
  // program, and the successful read adds none.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
            (std::vector<std::string>{"instance_rejected reason=internal",
                                      "instance_rejected reason=internal"}));
}

}  // namespace
}  // namespace qm::desktop::rich_text_headless_test
