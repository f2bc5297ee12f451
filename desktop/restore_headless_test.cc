// Process-level tests of restore_backup_generation: a notebook made through
// the real `quillmark --headless` (pages, a rich-text canvas, a picture, a
// table, a calendar and a tag), backed up to a folder destination the way a
// backup run writes a generation, restored by the program and opened again,
// where it must read back exactly as the original did at backup time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/snapshot.h"
#include "backup/engine/upload.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_manifest.h"
#include "testing/backup/kill_rounds.h"
#include "testing/backup/written_generation.h"
#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::restore_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;

constexpr std::string_view kGeneration = "0190a3c4-7b2e-7c11-9d4f-000000000001";

constexpr std::string_view kCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:museum@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240310T090000Z\r\nDTEND:20240310T100000Z\r\nSUMMARY:Museum\r\n"
    "LOCATION:Pergamon\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240301\r\nSUMMARY:Arrival\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

Json placed(Json fields, std::string_view page) {
  fields.update({{"page_id", page},
                 {"x", 0},
                 {"y", 0},
                 {"width", 300},
                 {"height", 200},
                 {"z_index", 0},
                 {"settings", "{}"}});
  return req(fields);
}

// Backs up the closed notebook at `root` as generation `id` at `transport`,
// as a backup run does: the bundle files, the database snapshot, the
// manifest last.
template <class T>
void back_up(const fs::path& root, T& transport, const std::string& id) {
  auto bundle = NotebookBundle::open(root);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug();
  const ObjectNaming naming = destination_kind::naming_of(transport);
  auto guard = testing::lock_for_test(*bundle->connection());
  auto taken = snapshot::take_snapshot(guard);
  ASSERT_TRUE(taken.has_value()) << taken.error().debug();
  auto plan = backup_run::plan_uploads(root, transport, nullptr, naming);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  auto uploaded = backup_run::upload_bundle_files(root, transport, plan->entries, id, naming);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().debug();
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  auto snapshot_key = destination::snapshot_object_key(id, taken->sha256, naming);
  ASSERT_TRUE(snapshot_key.has_value());
  ASSERT_TRUE(backup_run::upload_snapshot(transport, *snapshot_key, taken->path, taken->size,
                                          bytes, objects)
                  .has_value());
  destination::BackupManifest manifest;
  manifest.notebook_id = bundle::read_manifest(root).value().notebook_id;
  manifest.created_at = 1'760'000'000;
  manifest.source = {taken->schema_version, "test"};
  manifest.snapshot = {"notebook.db", taken->size, taken->sha256};
  manifest.entries = uploaded->entries;
  manifest.freshness = taken->freshness;
  ASSERT_TRUE(testing::put_manifest(transport, id, manifest).has_value());
}

class RestoreHeadlessTest : public testing::TripNotebookTest {
 protected:
  RestoreHeadlessTest() {
    fs::create_directories(files_);
    fs::create_directories(parent_);
  }

  // The trip notebook with something of every kind in it; answers its root.
  std::string make_notebook(Headless& app) {
    const std::string root = open_trip(app);
    const std::string day1 = testing::append_node(app, "page", root, "Day 1");
    const std::string day2 = testing::append_node(app, "page", root, "Day 2");
    const std::string text = app.ok("create_rich_text_instance", placed({}, day1))["id"];
    app.ok("set_rich_text_instance_doc",
           req({{"instance_id", text}, {"data", R"({"type":"doc","content":[{"text":"hi"}]})"}}));
    const fs::path red = files_ / "red.png";
    EXPECT_EQ(testing::run_program({"convert", "-size", "40x30", "xc:red", red.string()}).status, 0);
    app.event({{"event", "drop"}, {"paths", {red.string()}}});
    const std::string hash = app.ok("add_photo", req({{"path", red.string()}}))["blob_sha256"];
    testing::place_canvas(app, day1, hash);
    app.ok("paste_dataset", placed({{"text", "name,age\nAda,36\nAlan,41\n"}}, day2));
    const fs::path ics = files_ / "trip.ics";
    testing::write_text(ics, kCalendar);
    app.event({{"event", "drop"}, {"paths", {ics.string()}}});
    app.ok("add_ics", placed({{"path", ics.string()}}, day2));
    const std::string tag = app.ok("create_or_get_tag", req({{"name", "Travel"}}))["id"];
    app.ok("apply_tag", req({{"tag_id", tag}, {"source_kind", "node"}, {"source_id", day1}}));
    return root;
  }

  // What the open notebook shows under `root`: its pages, each canvas with
  // what its kind reads back (documents, table rows, calendar events, the
  // picture's bytes), and the tags.
  static Json read_back(Headless& app, const std::string& root) {
    const Json pages = app.ok("get_children", req({{"parent_id", root}}));
    Json shown = {{"pages", pages}, {"canvases", Json::array()}};
    for (const Json& page : pages) {
      for (const Json& canvas : app.ok("list_instances", req({{"page_id", page["id"]}}))) {
        const std::string id = canvas["id"];
        Json content;
        const std::string kind = canvas["kind"];
        if (kind == "rich_text") {
          content = app.ok("get_rich_text_instance", req({{"instance_id", id}}));
        } else if (kind == "calendar") {
          content = app.ok("list_calendar_events", req({{"instance_id", id}}));
        } else if (kind == "picture") {
          content = app.ok("get_blob_bytes", req({{"sha256", canvas["source_hash"]}}));
        } else {
          content = app.ok("list_dataset", req({{"instance_id", id},
                                                {"sort_col_key", nullptr},
                                                {"descending", false}}));
        }
        shown["canvases"].push_back({{"canvas", canvas}, {"content", content}});
      }
    }
    shown["tags"] = app.ok("list_all_tags", req(Json::object()));
    return shown;
  }

  // Makes the notebook, reads it back and backs it up; answers what it
  // showed.
  Json made_and_backed_up() {
    Json shown;
    {
      Headless app(data_.path());
      const std::string root = make_notebook(app);
      shown = read_back(app, root);
      shown["root"] = root;
      EXPECT_EQ(shown["canvases"].size(), 4u) << shown.dump();
      EXPECT_EQ(app.finish(), 0);
    }
    auto folder = destination::open_folder_replica(dest_.string());
    EXPECT_TRUE(folder.has_value());
    back_up(trip_, *folder, std::string(kGeneration));
    return shown;
  }

  Json restore_req(std::string_view parent, std::string_view name,
                   std::string_view generation = kGeneration) const {
    return req({{"destination", {{"kind", "path"}, {"path", dest_.string()}}},
                {"generation_id", generation},
                {"into_parent_dir", parent},
                {"folder_name", name}});
  }

  fs::path files_ = base_ / "files";
  fs::path dest_ = base_ / "backups";
  fs::path parent_ = base_ / "restores";
};

TEST_F(RestoreHeadlessTest, ARestoredNotebookReadsBackAsTheOriginalDidAtBackupTime) {
  const Json original = made_and_backed_up();
  const fs::path restored = parent_ / "Trip again.quillmark";
  {
    Headless app(data_.path());
    const Json reply =
        app.ok("restore_backup_generation", restore_req(parent_.string(), " Trip again "));
    EXPECT_EQ(reply["restored_path"], restored.string());
    EXPECT_EQ(reply["notebook_id"], bundle::read_manifest(trip_).value().notebook_id);
    EXPECT_EQ(reply["encrypted"], false);
    EXPECT_GT(reply["entries_restored"].get<double>(), 1.0);
    app.ok("open_notebook", req({{"path", restored.string()}}));
    Json shown = read_back(app, original["root"]);
    shown["root"] = original["root"];
    EXPECT_EQ(shown, original);
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(testing::sqlite3_text(restored / "notebook.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::names_in(parent_), std::vector<std::string>{"Trip again.quillmark"});
}

TEST_F(RestoreHeadlessTest, NeitherTheOpenNotebookNorTheDestinationTakesTheRestoredCopy) {
  made_and_backed_up();
  Headless app(data_.path());
  app.ok("open_notebook", req({{"path", trip_.string()}}));
  const Json inside_notebook = {{"step", "restore_target_forbidden"},
                                {"message", "a backup cannot be restored inside the notebook that "
                                            "is currently open"},
                                {"locked_reason", nullptr}};
  EXPECT_EQ(app.err("restore_backup_generation", restore_req(trip_.string(), "Copy")),
            inside_notebook);
  EXPECT_EQ(app.err("restore_backup_generation", restore_req((trip_ / "blobs").string(), "Copy")),
            inside_notebook);
  EXPECT_EQ(app.err("restore_backup_generation", restore_req(dest_.string(), "Copy"))["message"],
            "a backup cannot be restored inside the backup destination itself");
  // Bad id before bad name, bad name before bad parent.
  EXPECT_EQ(app.err("restore_backup_generation", restore_req("rel", ".x", "Legacy"))["step"],
            "generation_not_found");
  EXPECT_EQ(app.err("restore_backup_generation", restore_req("rel", ".x"))["message"],
            "a folder name cannot start with a dot");
  // The folder holding the open notebook is fine.
  const Json beside = app.ok("restore_backup_generation", restore_req(base_.string(), "Copy"));
  EXPECT_EQ(beside["restored_path"], (base_ / "Copy.quillmark").string());
  EXPECT_EQ(app.finish(), 0);
}

// The program killed with SIGKILL at random moments of a restore: the
// target is then absent (a staging folder at most beside it) or complete.
// The moments come from a seed printed at the start; QM_KILL_SEED replays
// one.
TEST_F(RestoreHeadlessTest, AKilledRestoreLeavesTheWholeNotebookOrNone) {
  made_and_backed_up();
  const fs::path target = parent_ / "Trip.quillmark";
  std::map<std::string, std::string> complete;
  std::chrono::steady_clock::duration whole_run{};
  {
    Headless app(data_.path());
    app.ok("health_check", req({{"message", "up"}}));
    const auto started = std::chrono::steady_clock::now();
    app.ok("restore_backup_generation", restore_req(parent_.string(), "Trip"));
    whole_run = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(app.finish(), 0);
    complete = testing::files_below(target);
    fs::remove_all(target);
  }
  const unsigned seed = testing::kill_seed();
  std::cout << "restore kill seed " << seed << " (QM_KILL_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Headless app(data_.path());
      app.ok("health_check", req({{"message", "up"}}));
      app.send("restore_backup_generation", restore_req(parent_.string(), "Trip"));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }  // killed with SIGKILL here, unless it had finished
    std::cout << "round " << round << ":";
    for (const std::string& name : testing::names_in(parent_)) std::cout << " " << name;
    std::cout << "\n";
    for (const std::string& name : testing::names_in(parent_)) {
      if (is_temp_file_name(name, ".tmp")) {
        fs::remove_all(parent_ / name);
        continue;
      }
      ASSERT_EQ(name, "Trip.quillmark");
      EXPECT_TRUE(testing::files_below(target) == complete) << "a partly restored notebook";
      EXPECT_EQ(testing::sqlite3_text(target / "notebook.db", "PRAGMA integrity_check"), "ok");
      fs::remove_all(target);
    }
    fs::remove(dest_ / ".lease");  // the killed run's, live for an hour
  }
}

}  // namespace qm::desktop::restore_headless_test
