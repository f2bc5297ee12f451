// Process-level tests of item metadata: the real `quillmark --headless` on
// real notebooks, the photo data of pictures tagged by exiftool
// (api-host/testdata/exif) read when their canvas is created, the metadata
// commands on nodes, canvases and pictures, and the rows, search rows and
// audit events they leave, read back with the sqlite3 shell and from the
// day's audit file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::meta_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

constexpr std::string_view kReadOnly =
    "notebook bundle is open in read-only mode (forward-compat drift)";
constexpr std::string_view kMissingId = "01890000-0000-7000-8000-000000000000";

std::string err_text(std::string_view message) { return "\"err\":" + Json(message).dump(); }
std::string ok_text(std::string_view value) { return "\"ok\":" + std::string(value); }

Json item(std::string_view kind, std::string_view id) {
  return {{"req", {{"source_kind", kind}, {"source_id", id}}}};
}
Json keyed(std::string_view kind, std::string_view id, std::string_view key) {
  return {{"req", {{"source_kind", kind}, {"source_id", id}, {"key", key}}}};
}
Json set(std::string_view kind, std::string_view id, std::string_view key, const Json& value) {
  return {{"req", {{"source_kind", kind}, {"source_id", id}, {"key", key}, {"value", value}}}};
}
Json text_value(std::string_view text) { return {{"type", "text"}, {"value", text}}; }
Json number_value(double n) { return {{"type", "number"}, {"value", n}}; }

fs::path fixture(std::string_view name) {
  return fs::path(testing::source_dir()) / "api-host/testdata/exif" / name;
}

class MetaCommandsTest : public testing::TripNotebookTest {
 protected:
  // Opens (creating it the first time) the notebook; its root and a page.
  void open(Headless& app) { root_ = open_trip(app); }
  void add_page(Headless& app) {
    page_ = app.ok("insert_node", {{"req",
                                    {{"kind", "page"},
                                     {"parent_id", root_},
                                     {"name", "Day 1"},
                                     {"position", {{"type", "append"}}}}}})["id"]
                .get<std::string>();
  }

  // Imports the fixture (copied under `name`, dropped on the window) and
  // places it on the page; answers the new canvas's id.
  std::string place_picture(Headless& app, std::string_view fixture_name) {
    const fs::path copy = base_ / fixture_name;
    fs::copy_file(fixture(fixture_name), copy, fs::copy_options::overwrite_existing);
    app.event({{"event", "drop"}, {"paths", {copy.string()}}});
    const Json blob = app.ok("add_photo", {{"req", {{"path", copy.string()}}}});
    const Json canvas = app.ok("create_instance", {{"req",
                                                    {{"page_id", page_},
                                                     {"kind", "picture"},
                                                     {"source_hash", blob["blob_sha256"]},
                                                     {"x", 0},
                                                     {"y", 0},
                                                     {"width", 8},
                                                     {"height", 6},
                                                     {"z_index", 0},
                                                     {"settings", "{}"}}}});
    return canvas["id"].get<std::string>();
  }

  std::vector<std::string> tag_events() const {
    return testing::audit_events(data_.path(), "quillmark.tag_mutation");
  }
  std::string sql(const std::string& statement) const {
    return testing::sqlite3_value(db_, statement);
  }
  // How many index rows the full-text table matches for `query`.
  std::string fts_matches(std::string_view query) const {
    return sql("SELECT count(*) FROM search_index_fts WHERE search_index_fts MATCH '" +
               std::string(query) + "'");
  }

  std::string root_;
  std::string page_;
};

// ---- the photo capture ----

class PhotoCaptureTest : public MetaCommandsTest,
                         public ::testing::WithParamInterface<std::string> {};

TEST_P(PhotoCaptureTest, ANewPictureGetsWhenWhereAndWhichCamera) {
  Headless app(data_.path());
  open(app);
  add_page(app);
  const std::string id = place_picture(app, GetParam());

  const std::string fields = " source_kind=instance source_id=" + id + " key=";
  EXPECT_EQ(tag_events(),
            (std::vector<std::string>{"meta_set" + fields + "capture_time source=exif",
                                      "meta_set" + fields + "geo source=exif",
                                      "meta_set" + fields + "camera source=exif"}));
  EXPECT_EQ(app.text("get_item_meta", item("instance", id)),
            ok_text(R"([{"key":"camera","value_text":"Examplecam Fieldbook 7","value_num":null,)"
                    R"("value_num2":null,"source":"exif"},{"key":"capture_time",)"
                    R"("value_text":"2021-06-01T10:00:00Z","value_num":1622541600.0,)"
                    R"("value_num2":null,"source":"exif"},{"key":"geo","value_text":null,)"
                    R"("value_num":-33.5,"value_num2":151.25,"source":"exif"}])"));
  EXPECT_EQ(app.finish(), 0);

  // Only the camera is text: it alone has a search row, scoped to the page.
  EXPECT_EQ(sql("SELECT group_concat(source_id || '|' || scope, ',') FROM search_index "
                "WHERE source_kind = 'meta'"),
            "instance:" + id + "#camera|" + page_);
  EXPECT_EQ(fts_matches("fieldbook"), "1");
  EXPECT_EQ(fts_matches("examplecam"), "1");
  EXPECT_EQ(fts_matches("2021"), "0");
  EXPECT_EQ(fts_matches("151"), "0");
}

INSTANTIATE_TEST_SUITE_P(EachImportedFormat, PhotoCaptureTest,
                         ::testing::Values("photo.jpg", "photo.png", "photo.webp", "photo.avif"),
                         [](const auto& info) {
                           return fs::path(info.param).extension().string().substr(1);
                         });

TEST_F(MetaCommandsTest, APictureWithoutExifWritesNothing) {
  Headless app(data_.path());
  open(app);
  add_page(app);
  const std::string id = place_picture(app, "plain.jpg");
  EXPECT_EQ(app.text("get_item_meta", item("instance", id)), ok_text("[]"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(tag_events(), std::vector<std::string>{});
  EXPECT_EQ(sql("SELECT count(*) FROM item_meta"), "0");
}

TEST_F(MetaCommandsTest, ACameraSetByHandReplacesTheCapturedOneAndItsSearchRow) {
  Headless app(data_.path());
  open(app);
  add_page(app);
  const std::string id = place_picture(app, "photo.jpg");
  app.ok("set_item_meta", set("instance", id, " Camera ", text_value("Borrowed Lumen 3")));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(sql("SELECT value_text || '|' || source FROM item_meta WHERE key = 'camera'"),
            "Borrowed Lumen 3|user");
  EXPECT_EQ(fts_matches("lumen"), "1");
  EXPECT_EQ(fts_matches("fieldbook"), "0");
}

// ---- the metadata commands ----

TEST_F(MetaCommandsTest, AnUnknownKindIsRefusedAndAuditedEvenWithNoNotebookOpen) {
  Headless app(data_.path());
  EXPECT_EQ(app.text("set_item_meta", set("page", "p", "rating", text_value("good"))),
            err_text("unknown taggable source_kind: page"));
  EXPECT_EQ(app.text("get_item_meta", item("node", "n")), err_text("no active notebook"));
  EXPECT_EQ(app.text("remove_item_meta", keyed("node", "n", "rating")),
            err_text("no active notebook"));
  EXPECT_EQ(app.text("set_item_meta", set("node", "n", "rating", text_value("good"))),
            err_text("no active notebook"));
  open(app);
  EXPECT_EQ(app.text("get_item_meta", item("page", "p")),
            err_text("unknown taggable source_kind: page"));
  EXPECT_EQ(app.text("remove_item_meta", keyed("page", "p", "geo")),
            err_text("unknown taggable source_kind: page"));
  EXPECT_EQ(app.text("get_item_meta", item("node", "  ")),
            err_text("invalid tag/metadata input: source_id is blank"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(tag_events(),
            (std::vector<std::string>{"meta_set source_kind=page reason=unknown_source_kind",
                                      "meta_removed source_kind=page source_id=p key=geo "
                                      "reason=unknown_source_kind"}));
}

TEST_F(MetaCommandsTest, SetChecksTheTargetThenTheKeyAndValue) {
  Headless app(data_.path());
  open(app);
  add_page(app);
  const std::string pic = place_picture(app, "plain.jpg");
  // A missing node is refused before its blank key and wrong value are looked at.
  EXPECT_EQ(app.text("set_item_meta", set("node", kMissingId, " ", number_value(1))),
            err_text("target item not found"));
  // A canvas is never a target, though it can be read and cleared.
  EXPECT_EQ(app.text("set_item_meta", set("canvas", pic, "rating", text_value("good"))),
            err_text("target item not found"));
  EXPECT_EQ(app.text("get_item_meta", item("canvas", pic)), ok_text("[]"));
  EXPECT_EQ(app.text("remove_item_meta", keyed("canvas", pic, "rating")),
            ok_text(R"({"removed":0})"));
  // On an existing item the key and value are checked.
  EXPECT_EQ(app.text("set_item_meta", set("instance", pic, " ", text_value("x"))),
            err_text("invalid tag/metadata input: metadata key is blank"));
  EXPECT_EQ(app.text("set_item_meta", set("node", root_, "rating", number_value(5))),
            err_text("metadata key 'rating' expects text, got number"));
  EXPECT_EQ(app.text("set_item_meta", set("node", root_, "capture_time", number_value(5))),
            err_text("metadata key 'capture_time' expects datetime, got number"));
  EXPECT_EQ(app.text("set_item_meta", set("instance", pic, "Camera", text_value("Lumen"))),
            ok_text("null"));
  EXPECT_EQ(app.text("set_item_meta", set("node", root_, "rating", text_value("Five stars"))),
            ok_text("null"));
  EXPECT_EQ(app.text("remove_item_meta", keyed("node", root_, "never set")),
            err_text("invalid tag/metadata input: metadata key contains whitespace or control "
                     "characters"));
  EXPECT_EQ(app.text("remove_item_meta", keyed("node", root_, "mood")),
            ok_text(R"({"removed":0})"));
  EXPECT_EQ(app.text("remove_item_meta", keyed("node", root_, "RATING")),
            ok_text(R"({"removed":1})"));
  EXPECT_EQ(app.finish(), 0);

  const std::string node = " source_kind=node source_id=" + root_;
  const std::string canvas = " source_kind=canvas source_id=" + pic;
  const std::string instance = " source_kind=instance source_id=" + pic;
  EXPECT_EQ(tag_events(), (std::vector<std::string>{
                              "meta_set source_kind=node source_id=" + std::string(kMissingId) +
                                  " key=<custom> reason=target_not_found",
                              "meta_set" + canvas + " key=<custom> reason=target_not_found",
                              "meta_removed" + canvas + " key=<custom> removed=0",
                              "meta_set" + instance + " key=<custom> reason=validation",
                              "meta_set" + node + " key=<custom> reason=wrong_value_type",
                              "meta_set" + node + " key=capture_time reason=wrong_value_type",
                              "meta_set" + instance + " key=camera",
                              "meta_set" + node + " key=<custom>",
                              "meta_removed" + node + " key=<custom> reason=validation",
                              "meta_removed" + node + " key=<custom> removed=0",
                              "meta_removed" + node + " key=<custom> removed=1",
                          }));
  // The rating came and went with its search row; the camera keeps its own.
  EXPECT_EQ(sql("SELECT group_concat(source_id, ',') FROM search_index WHERE source_kind = 'meta'"),
            "instance:" + pic + "#camera");
}

TEST_F(MetaCommandsTest, APositionIsReadBackAsTwoNumbers) {
  Headless app(data_.path());
  open(app);
  app.ok("set_item_meta",
         set("node", root_, "geo", {{"type", "geo"}, {"lat", 48.8566}, {"lon", 2.3522}}));
  EXPECT_EQ(app.text("get_item_meta", item("node", root_)),
            ok_text(R"([{"key":"geo","value_text":null,"value_num":48.8566,"value_num2":2.3522,)"
                    R"("source":"user"}])"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(MetaCommandsTest, ANewerNotebookIsReadButNotChanged) {
  {
    Headless app(data_.path());
    open(app);
    app.ok("set_item_meta", set("node", root_, "place", text_value("Harbour")));
    EXPECT_EQ(app.finish(), 0);
  }
  sql("PRAGMA user_version = 19");
  const std::vector<std::string> before = tag_events();

  Headless app(data_.path());
  reopen(app);
  EXPECT_EQ(app.text("get_item_meta", item("node", root_)),
            ok_text(R"([{"key":"place","value_text":"Harbour","value_num":null,)"
                    R"("value_num2":null,"source":"user"}])"));
  EXPECT_EQ(app.text("set_item_meta", set("node", root_, "place", text_value("Quay"))),
            err_text(kReadOnly));
  EXPECT_EQ(app.text("remove_item_meta", keyed("node", root_, "place")), err_text(kReadOnly));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(tag_events(), before);
  EXPECT_EQ(sql("SELECT value_text FROM item_meta"), "Harbour");
}

TEST_F(MetaCommandsTest, AValueOutOfItsFormIsAnArgumentError) {
  Headless app(data_.path());
  open(app);
  const std::string prefix = "invalid args `req` for command `set_item_meta`: ";
  EXPECT_EQ(app.text("set_item_meta", set("node", root_, "geo", {{"type", "geo"}, {"lat", 1}})),
            err_text(prefix + "missing field `lon`"));
  EXPECT_EQ(
      app.text("set_item_meta", set("node", root_, "x", {{"type", "number"}, {"value", "3"}})),
      err_text(prefix + "invalid type: string \"3\", expected f64"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(tag_events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::desktop::meta_headless_test
