// Process-level tests of the sketch commands: the real `quillmark
// --headless` on real notebooks, pages made with the tree commands, pictures
// and calendars placed with the canvas commands on blob rows made with the
// sqlite3 shell, rows read back with it, and the audit events read back from
// the day's audit file.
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

namespace qm::desktop::sketch_headless_test {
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

constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-00000000dead";
constexpr std::string_view kSeed = R"({"v":1,"strokes":[]})";
constexpr std::string_view kCannotHoldStrokes =
    "instance cannot hold strokes (not a sketch or picture)";

class SketchCommandsTest : public testing::CanvasPageTest {
 protected:
  Json geometry(const std::string& page_id) const {
    return {{"page_id", page_id}, {"x", 3},       {"y", 4},          {"width", 20},
            {"height", 30},       {"z_index", 2}, {"settings", "{}"}};
  }
  std::string create_sketch(Headless& app) {
    return app.ok("create_sketch_instance", req(geometry(page_)))["id"].get<std::string>();
  }
  // A canvas of `kind` placed with the canvas commands on a blob row made
  // with the shell.
  std::string place(Headless& app, std::string_view kind) {
    testing::sqlite3_shell(db_,
                           "INSERT OR IGNORE INTO blobs(hash, size_bytes, refcount, created_at, "
                           "updated_at) VALUES ('" +
                               blob_ + "', 3, 0, 1, 1);");
    Json body = geometry(page_);
    body["kind"] = kind;
    body["source_hash"] = blob_;
    return app.ok("create_instance", req(body))["id"].get<std::string>();
  }

  std::string sql(const std::string& statement) const {
    return testing::sqlite3_value(db_, statement);
  }

  const std::string blob_ = std::string(64, 'a');
};

TEST_F(SketchCommandsTest, NewSketchesShareTheMarkerBlobAndStartWithoutStrokes) {
  Headless app(data_.path());
  open(app);
  const Json first = app.ok("create_sketch_instance", req(geometry(page_)));
  const Json second = app.ok("create_sketch_instance", req(geometry(page_)));
  const std::string marker = sha256sum("pellark:sketch:blank:v1");
  EXPECT_EQ(first["source_hash"], marker);
  EXPECT_EQ(second["source_hash"], marker);
  EXPECT_EQ((Json::array({first["kind"], first["width"], first["height"], first["z_index"],
                          first["z_minor"], second["z_minor"], first["schema_version"]})),
            (Json::array({"sketch", 20, 30, 2, 0, 1, 1})));
  const std::string id = first["id"].get<std::string>();
  EXPECT_EQ(app.text("get_sketch_instance", instance_id(id)), doc_text(kSeed));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT refcount || ' ' || size_bytes FROM blobs WHERE hash = '" + marker + "'"),
            "2 23");
  EXPECT_EQ(sql("SELECT count(*) FROM sketch_instances"), "2");
  const std::string created =
      "instance_created page_id=" + page_ + " kind=sketch sha256_prefix=" + marker.substr(0, 8);
  EXPECT_EQ(canvas_events(), (std::vector<std::string>{created, created}));
}

TEST_F(SketchCommandsTest, APictureGetsItsStrokesWithTheFirstSave) {
  Headless app(data_.path());
  open(app);
  const std::string picture = place(app, "picture");
  EXPECT_EQ(app.text("get_sketch_instance", instance_id(picture)),
            err_text("sketch doc not found"));
  const std::string strokes = R"({"v":1,"strokes":[[1,2,3]]})";
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(picture, strokes)), ok_text("null"));
  EXPECT_EQ(app.text("get_sketch_instance", instance_id(picture)), doc_text(strokes));
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(picture, "[]")), ok_text("null"));
  EXPECT_EQ(app.text("get_sketch_instance", instance_id(picture)), doc_text("[]"));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) || ' ' || data FROM sketch_instances WHERE instance_id = '" +
                picture + "'"),
            "1 []");
  const std::string updated = "instance_updated instance_id=" + picture + " kind=picture";
  const std::vector<std::string> seen = canvas_events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
            (std::vector<std::string>{updated, updated}));
}

TEST_F(SketchCommandsTest, OnlySketchesAndPicturesTakeStrokes) {
  Headless app(data_.path());
  open(app);
  const std::string calendar = place(app, "calendar");
  const std::string rich_text =
      app.ok("create_rich_text_instance", req(geometry(page_)))["id"].get<std::string>();
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(calendar, "[]")),
            err_text(kCannotHoldStrokes));
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(rich_text, "[]")),
            err_text(kCannotHoldStrokes));
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(kUnknownId, "[]")),
            err_text("instance not found"));
  EXPECT_EQ(app.text("get_sketch_instance", instance_id(kUnknownId)),
            err_text("sketch doc not found"));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) FROM sketch_instances"), "0");
  const std::vector<std::string> seen = canvas_events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
            (std::vector<std::string>{"instance_rejected reason=wrong_kind",
                                      "instance_rejected reason=wrong_kind",
                                      "instance_rejected reason=not_found"}));
}

TEST_F(SketchCommandsTest, DocumentsAreStoredByteForByteUpToEightMebibytes) {
  Headless app(data_.path());
  open(app);
  const std::string id = create_sketch(app);
  const std::string not_json = "strokes: [1, 2, \"\\\"";
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(id, not_json)), ok_text("null"));
  EXPECT_EQ(app.text("get_sketch_instance", instance_id(id)), doc_text(not_json));
  const std::string cap(8388608, 's');
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(id, cap)), ok_text("null"));
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(id, cap + "s")),
            err_text("sketch doc exceeds 8388608 byte cap"));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT length(data) FROM sketch_instances"), "8388608");
  const std::string updated = "instance_updated instance_id=" + id + " kind=sketch";
  const std::vector<std::string> seen = canvas_events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(
      std::vector<std::string>(seen.begin() + 1, seen.end()),
      (std::vector<std::string>{updated, updated, "instance_rejected reason=payload_too_large"}));
}

TEST_F(SketchCommandsTest, ASketchOnAnUnknownPageLeavesNoCanvas) {
  Headless app(data_.path());
  open(app);
  EXPECT_EQ(app.text("create_sketch_instance", req(geometry(std::string(kUnknownId)))),
            err_text("node not found: " + std::string(kUnknownId)));
  Json flat = geometry(page_);
  flat["height"] = 0;
  EXPECT_EQ(app.text("create_sketch_instance", req(flat)),
            err_text("instance width/height must be > 0"));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM sketch_instances"), "0");
  EXPECT_EQ(canvas_events(),
            (std::vector<std::string>{"instance_rejected reason=page_missing",
                                      "instance_rejected reason=invalid_geometry"}));
}

TEST_F(SketchCommandsTest, ANotebookOpenReadOnlyServesReadsAndRefusesWrites) {
  std::string id;
  {
    Headless app(data_.path());
    open(app);
    id = create_sketch(app);
    EXPECT_EQ(app.finish(), 0);
  }
  testing::sqlite3_shell(db_, "PRAGMA user_version = 19;");
  Headless app(data_.path());
  open(app);
  EXPECT_EQ(app.text("get_sketch_instance", instance_id(id)), doc_text(kSeed));
  EXPECT_EQ(app.text("create_sketch_instance", req(geometry(page_))),
            err_text("internal: blob store failed"));
  EXPECT_EQ(app.text("set_sketch_instance_doc", set_doc(id, "[]")),
            err_text("notebook is open read-only"));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(sql("SELECT count(*) || ' ' || data FROM sketch_instances"), "1 " + std::string(kSeed));
  const std::vector<std::string> seen = canvas_events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
            (std::vector<std::string>{"instance_rejected reason=internal",
                                      "instance_rejected reason=internal"}));
}

}  // namespace
}  // namespace qm::desktop::sketch_headless_test
