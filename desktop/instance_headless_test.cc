// Process-level tests of the canvas commands: the real `quillmark --headless`
// on real notebooks in temporary folders, blob rows and rows the program
// never writes crafted with the sqlite3 shell, and the audit events read back
// from the day's audit file.
//
// The pages are made with the tree store from this process before the
// program starts (the tree commands will make them once they are there).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "svc-file/bundle.h"
#include "svc-file/instances.h"
#include "svc-file/nodes.h"
#include "testing/notebook/instances.h"
#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The shared headless caller, each call's arguments being one `req`.
class Program {
 public:
  explicit Program(const fs::path& data_home) : app_(data_home) {}

  Json call(const std::string& cmd, const Json& req) { return app_.call(cmd, {{"req", req}}); }
  Json ok(const std::string& cmd, const Json& req) { return app_.ok(cmd, {{"req", req}}); }
  std::string err(const std::string& cmd, const Json& req) {
    const Json err = app_.err(cmd, {{"req", req}});
    EXPECT_TRUE(err.is_string()) << cmd << ": " << err.dump();
    return err.is_string() ? err.get<std::string>() : "";
  }
  int finish() { return app_.finish(); }

 private:
  testing::Headless app_;
};

// A notebook "Trip.quillmark" with a tree made by the tree store
//
//   Trip (notebook)
//   ├── Page
//   └── Other (page)
//
// and two blobs made with the sqlite3 shell.
class InstanceCommandsTest : public ::testing::Test {
 protected:
  InstanceCommandsTest() : root_(fs::canonical(dir_.path()) / "Trip.quillmark") {
    fs::create_directory(root_);
    {
      auto bundle = NotebookBundle::create(root_);
      if (!bundle) throw std::runtime_error(bundle.error().display());
      const BundleConnection& conn = *bundle->connection();
      notebook_ = insert(conn, NodeKind::notebook, std::nullopt, "Trip");
      page_ = insert(conn, NodeKind::page, notebook_, "Page");
      other_ = insert(conn, NodeKind::page, notebook_, "Other");
    }  // closed again
    shell(testing::blob_row_sql(blob_a_) + testing::blob_row_sql(blob_b_));
  }

  static std::string insert(const BundleConnection& conn, NodeKind kind,
                            std::optional<std::string> parent, std::string name) {
    auto row = nodes::insert_node(conn, NewNode{std::move(parent), kind, std::move(name), {}});
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  }

  fs::path db_path() const { return root_ / "notebook.db"; }
  std::vector<std::string> shell(const std::string& sql) const {
    return testing::sqlite3_shell(db_path(), sql);
  }
  std::string shell_value(const std::string& sql) const {
    return testing::sqlite3_value(db_path(), sql);
  }

  // Starts the program with the notebook open.
  std::unique_ptr<Program> start() {
    auto app = std::make_unique<Program>(data_.path());
    app->ok("open_notebook", Json{{"path", root_.string()}});
    return app;
  }

  // A create request: a picture of blob a, 10 × 10, on `page_id`.
  Json picture(const std::string& page_id, std::int64_t z_index = 0) const {
    return {{"page_id", page_id},
            {"kind", "picture"},
            {"source_hash", blob_a_},
            {"x", 0},
            {"y", 0},
            {"width", 10},
            {"height", 10},
            {"z_index", z_index},
            {"settings", "{}"}};
  }
  static Json with(Json req, const std::string& key, const Json& value) {
    req[key] = value;
    return req;
  }
  // An update request that keeps everything of `canvas` but the layer.
  static Json relayer(const Json& canvas, std::int64_t z_index,
                      std::optional<std::int64_t> z_minor = std::nullopt) {
    Json req = {{"id", canvas["id"]},
                {"x", canvas["x"]},
                {"y", canvas["y"]},
                {"width", canvas["width"]},
                {"height", canvas["height"]},
                {"z_index", z_index},
                {"settings", canvas["settings"]}};
    if (z_minor) req["z_minor"] = *z_minor;
    return req;
  }

  // "op fields" of the canvas and canvas-link events written so far.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::istringstream trail(testing::audit_trail(data_.path()));
    for (std::string line; std::getline(trail, line);) {
      if (line.find("stream=\"quillmark.instance_mutation") != std::string::npos ||
          line.find("stream=\"quillmark.notebook_link") != std::string::npos) {
        out.push_back(testing::audit_event(line));
      }
    }
    return out;
  }

  testing::TempDir data_;
  testing::TempDir dir_;
  fs::path root_;
  std::string notebook_, page_, other_;
  const std::string blob_a_ = testing::blob_hash('a');
  const std::string blob_b_ = testing::blob_hash('b');
};

std::vector<std::int64_t> z_minors(const Json& canvases) {
  std::vector<std::int64_t> out;
  for (const Json& c : canvases) out.push_back(c["z_minor"].get<std::int64_t>());
  return out;
}

std::vector<std::string> ids(const Json& canvases) {
  std::vector<std::string> out;
  for (const Json& c : canvases) out.push_back(c["id"].get<std::string>());
  return out;
}

TEST_F(InstanceCommandsTest, ChecksBeforeTheNotebookThenTheStoresReferences) {
  auto app = start();
  const std::string cap(65536, 's');
  const std::string unknown_page = "01890000-0000-7000-8000-00000000dead";
  const std::string unknown_hash = testing::blob_hash('c');
  const Json accepted = app->ok("create_instance", with(picture(page_), "settings", cap));
  EXPECT_EQ(accepted["settings"].get<std::string>().size(), 65536u);

  const struct {
    Json req;
    std::string message;
  } refusals[] = {
      {with(picture(page_), "settings", cap + "s"), "instance settings exceed 65536 byte cap"},
      {with(with(picture(page_), "settings", cap + "s"), "width", 0),
       "instance settings exceed 65536 byte cap"},
      {with(with(picture(page_), "width", 0), "kind", "note"), "instance width/height must be > 0"},
      {with(picture(page_), "kind", "Picture"), "unknown instance kind: Picture"},
      {picture(unknown_page), "node not found: " + unknown_page},
      {with(picture(page_), "source_hash", unknown_hash),
       "instance source blob not found: " + unknown_hash},
  };
  for (const auto& r : refusals) EXPECT_EQ(app->err("create_instance", r.req), r.message);
  EXPECT_EQ(app->finish(), 0);

  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "instance_created page_id=" + page_ + " kind=picture sha256_prefix=aaaaaaaa",
                "instance_rejected reason=payload_too_large",
                "instance_rejected reason=payload_too_large",
                "instance_rejected reason=invalid_geometry",
                "instance_rejected reason=unknown_kind",
                "instance_rejected reason=page_missing",
                "instance_rejected reason=source_missing",
            }));
  EXPECT_EQ(shell_value("SELECT count(*) FROM canvas_instances"), "1");
}

TEST_F(InstanceCommandsTest, ACanvasIsAnsweredWithEveryFieldInOrder) {
  auto app = start();
  const Json created = app->ok("create_instance", {{"page_id", page_},
                                                   {"kind", "sketch"},
                                                   {"source_hash", blob_b_},
                                                   {"x", -5},
                                                   {"y", 6},
                                                   {"width", 300},
                                                   {"height", 200},
                                                   {"z_index", 2},
                                                   {"settings", R"({"pen":"red"})"}});
  const std::int64_t now = created["created_at"].get<std::int64_t>();
  EXPECT_EQ(created, (Json{{"id", created["id"]},
                           {"page_id", page_},
                           {"kind", "sketch"},
                           {"source_hash", blob_b_},
                           {"x", -5},
                           {"y", 6},
                           {"width", 300},
                           {"height", 200},
                           {"z_index", 2},
                           {"z_minor", 0},
                           {"settings", R"({"pen":"red"})"},
                           {"schema_version", 1},
                           {"created_at", now},
                           {"updated_at", now},
                           {"group_id", nullptr},
                           {"lifecycle", "active"},
                           {"lifecycle_reason", nullptr},
                           {"lifecycle_note", nullptr},
                           {"lifecycle_at", nullptr}}));
  EXPECT_EQ(app->ok("list_instances", {{"page_id", page_}}), Json::array({created}));
  EXPECT_EQ(app->ok("list_instances", {{"page_id", notebook_}}), Json::array());
  // The request in its array form, in declaration order.
  EXPECT_EQ(app->ok("create_instance",
                    Json::array({other_, "calendar", blob_b_, 1, 2, 3, 4, 5, "{}"}))["kind"],
            "calendar");
  EXPECT_EQ(app->err("create_instance", {{"page_id", page_}}),
            "invalid args `req` for command `create_instance`: missing field `kind`");
  EXPECT_EQ(app->err("create_instance", with(picture(page_), "x", 10.0)),
            "invalid args `req` for command `create_instance`: invalid type: floating point "
            "`10.0`, expected i64");
  // An absent or null z_minor keeps the canvas's place; in the array form it
  // takes its default and `settings` is still missing.
  Json update = relayer(created, 2);
  EXPECT_EQ(app->ok("update_instance", update)["z_minor"], 0);
  update["z_minor"] = nullptr;
  EXPECT_EQ(app->ok("update_instance", update)["z_minor"], 0);
  EXPECT_EQ(app->err("update_instance", Json::array({created["id"], 1, 2, 3, 4, 5})),
            "invalid args `req` for command `update_instance`: invalid length 7, expected struct "
            "UpdateInstanceRequest with 8 elements");
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(InstanceCommandsTest, LayerOrderOnCreateAndUpdate) {
  auto app = start();
  std::vector<Json> layer0;
  for (int i = 0; i < 3; ++i) layer0.push_back(app->ok("create_instance", picture(page_)));
  EXPECT_EQ(z_minors(layer0), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(app->ok("create_instance", picture(other_))["z_minor"], 0) << "another page";
  const Json layer1 = app->ok("create_instance", picture(page_, 1));
  EXPECT_EQ(layer1["z_minor"], 0) << "another layer";

  // 0, 1, 5: the next is 6.
  EXPECT_EQ(app->ok("update_instance", relayer(layer0[2], 0, 5))["z_minor"], 5);
  const Json sixth = app->ok("create_instance", picture(page_));
  EXPECT_EQ(sixth["z_minor"], 6);

  // Kept in its layer, re-topped in another, or stored as given.
  Json moved = relayer(layer0[1], 0);
  moved["x"] = 99;
  moved["settings"] = R"({"moved":true})";
  const Json kept = app->ok("update_instance", moved);
  EXPECT_EQ((Json{kept["x"], kept["z_index"], kept["z_minor"], kept["settings"]}),
            (Json{99, 0, 1, R"({"moved":true})"}));
  EXPECT_EQ(app->ok("update_instance", relayer(layer0[0], 1))["z_minor"], 1);
  EXPECT_EQ(app->ok("update_instance", relayer(layer1, 1, 3))["z_minor"], 3);

  // -1 is refused and the row stays as it was.
  const Json before = app->ok("list_instances", {{"page_id", page_}});
  EXPECT_EQ(app->err("update_instance", relayer(sixth, 0, -1)),
            "internal: instance operation failed");
  EXPECT_EQ(app->ok("list_instances", {{"page_id", page_}}), before);
  EXPECT_EQ(ids(before), ids(Json::array({layer0[1], layer0[2], sixth, layer0[0], layer1})));
  EXPECT_EQ(app->finish(), 0);
  EXPECT_EQ(events().back(), "instance_rejected reason=internal");
}

TEST_F(InstanceCommandsTest, BlobCountsAndWhatADeleteTakesWithIt) {
  auto app = start();
  const Json one = app->ok("create_instance", picture(page_));
  EXPECT_EQ(shell_value(testing::blob_state_sql(blob_a_)), "1 NULL");
  const Json two = app->ok("create_instance", picture(other_));
  EXPECT_EQ(shell_value(testing::blob_state_sql(blob_a_)), "2 NULL");
  const std::string id = one["id"].get<std::string>();
  shell(testing::satellite_rows_sql(id));
  EXPECT_EQ(shell_value(testing::satellite_count_sql(id)), "1 1 1 1 1 1");

  EXPECT_EQ(app->ok("delete_instance", {{"id", id}}), nullptr);
  EXPECT_EQ(shell_value(testing::satellite_count_sql(id)), "0 0 0 0 0 0");
  EXPECT_EQ(shell_value(testing::blob_state_sql(blob_a_)), "1 NULL");
  EXPECT_EQ(app->err("delete_instance", {{"id", id}}), "canvas instance not found: " + id);
  EXPECT_EQ(app->err("update_instance", relayer(one, 0)), "canvas instance not found: " + id);
  EXPECT_EQ(app->ok("delete_instance", {{"id", two["id"]}}), nullptr);
  EXPECT_EQ(shell_value(testing::blob_state_sql(blob_a_)), "0 stamped");
  EXPECT_EQ(app->finish(), 0);

  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "instance_created page_id=" + page_ + " kind=picture sha256_prefix=aaaaaaaa",
                "instance_created page_id=" + other_ + " kind=picture sha256_prefix=aaaaaaaa",
                "instance_deleted instance_id=" + id,
                "instance_rejected reason=not_found",
                "instance_rejected reason=not_found",
                "instance_deleted instance_id=" + two["id"].get<std::string>(),
            }));
}

TEST_F(InstanceCommandsTest, ResolvingACanvasLink) {
  auto app = start();
  const Json canvas = app->ok("create_instance", picture(page_));
  const std::string id = canvas["id"].get<std::string>();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(app->err("resolve_canvas", {{"canvas_id", id.substr(1)}}), "invalid canvas reference");
  EXPECT_EQ(app->ok("resolve_canvas", {{"canvas_id", std::string(36, '-')}}),
            (Json{{"page_id", nullptr}}));
  EXPECT_EQ(app->ok("resolve_canvas", {{"canvas_id", upper}}), (Json{{"page_id", nullptr}}));
  EXPECT_EQ(app->ok("resolve_canvas", {{"canvas_id", id}}), (Json{{"page_id", page_}}));
  // An archived canvas still leads to its page.
  shell(testing::lifecycle_sql(id, "archived", "superseded", std::nullopt));
  EXPECT_EQ(app->ok("resolve_canvas", {{"canvas_id", id}}), (Json{{"page_id", page_}}));
  EXPECT_EQ(app->finish(), 0);

  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "instance_created page_id=" + page_ + " kind=picture sha256_prefix=aaaaaaaa",
                "notebook_link_rejected",
                "notebook_link_not_found",
                "notebook_link_not_found",
                "notebook_link_resolved",
                "notebook_link_resolved",
            }));
  EXPECT_NE(testing::audit_trail(data_.path())
                .find(" WARN quillmark.audit_failed: op=\"notebook_link_rejected\""),
            std::string::npos);
}

TEST_F(InstanceCommandsTest, ANotebookOpenReadOnlyRefusesTheMutations) {
  std::string id;
  {
    auto bundle = NotebookBundle::open(root_);
    ASSERT_TRUE(bundle) << bundle.error().display();
    auto placed = instances::create_instance(*bundle->connection(),
                                             {page_, "picture", blob_a_, 0, 0, 10, 10, 0, "{}", 1});
    ASSERT_TRUE(placed) << placed.error().display();
    id = placed->id;
  }
  testing::set_user_version(db_path(), 19);

  auto app = start();
  const Json listed = app->ok("list_instances", {{"page_id", page_}});
  ASSERT_EQ(ids(listed), std::vector<std::string>{id});
  EXPECT_EQ(app->ok("resolve_canvas", {{"canvas_id", id}}), (Json{{"page_id", page_}}));
  EXPECT_EQ(app->err("create_instance", picture(page_)), "notebook is open read-only");
  EXPECT_EQ(app->err("update_instance", relayer(listed[0], 4)), "notebook is open read-only");
  EXPECT_EQ(app->err("delete_instance", {{"id", id}}), "notebook is open read-only");
  EXPECT_EQ(app->ok("list_instances", {{"page_id", page_}}), listed);
  EXPECT_EQ(app->finish(), 0);

  EXPECT_EQ(events(), (std::vector<std::string>{
                          "notebook_link_resolved",
                          "instance_rejected reason=read_only",
                          "instance_rejected reason=read_only",
                          "instance_rejected reason=read_only",
                      }));
}

TEST_F(InstanceCommandsTest, StoredRowsAreReadByTheArchiveRules) {
  auto app = start();
  const std::string id = app->ok("create_instance", picture(page_))["id"].get<std::string>();
  const Json list = {{"page_id", page_}};
  const struct {
    std::string sql;
    std::optional<Json> lifecycle;  // none: the listing fails
  } cases[] = {
      {testing::lifecycle_sql(id, "archived", std::nullopt, std::nullopt), std::nullopt},
      {testing::lifecycle_sql(id, "archived", "Wrong", std::nullopt), std::nullopt},
      {testing::lifecycle_sql(id, "Archived", "wrong", std::nullopt), std::nullopt},
      {testing::lifecycle_sql(id, "active", "wrong", "left over"),
       Json::array({"active", nullptr, nullptr})},
      {testing::lifecycle_sql(id, "archived", "other", "  why  ") +
           "UPDATE canvas_instances SET lifecycle_at = 77;",
       Json::array({"archived", "other", "why"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    shell(c.sql);
    if (!c.lifecycle) {
      EXPECT_EQ(app->err("list_instances", list), "internal: instance operation failed");
      continue;
    }
    const Json canvas = app->ok("list_instances", list)[0];
    EXPECT_EQ(
        (Json::array({canvas["lifecycle"], canvas["lifecycle_reason"], canvas["lifecycle_note"]})),
        *c.lifecycle);
  }
  EXPECT_EQ(app->ok("list_instances", list)[0]["lifecycle_at"], 77);
  shell("UPDATE canvas_instances SET schema_version = 4294967296;");
  EXPECT_EQ(app->ok("list_instances", list)[0]["schema_version"], 0);
  EXPECT_EQ(app->finish(), 0);
  EXPECT_EQ(events().size(), 1u) << "a listing audits nothing";
}

}  // namespace
}  // namespace qm::desktop
