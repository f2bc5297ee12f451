// Process-level tests of `backup_staleness`: the real `quillmark --headless`
// on a real notebook, folder destinations whose generations are planted
// through the folder transport (sealed ones through the envelope with a
// test key), the settings' history written by hand and the rows' times set
// with the sqlite3 shell, all relative to the real time.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/engine/upload.h"
#include "backup/format/envelope_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/written_generation.h"
#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_staleness_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

constexpr std::int64_t kDay = 86'400;
constexpr std::string_view kLifecycle = "quillmark.bundle_lifecycle";
constexpr std::string_view kSavedId = "saved-destination";
constexpr std::string_view kOtherNotebook = "0190a1b2-0000-7000-8000-0000000000ff";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A reply of the command, field by field.
Json staleness(std::string_view state, Json last_backup_at, Json days, bool from_cache,
               bool signal) {
  return Json{{"state", state},
              {"last_backup_at", std::move(last_backup_at)},
              {"oldest_unbacked_change_days", std::move(days)},
              {"from_cache", from_cache},
              {"signal", signal},
              {"threshold_days", 7}};
}

Json path_arg(const fs::path& path) { return {{"destinationPath", path.string()}}; }

// A manifest of `notebook_id` made at `created_at`; nothing else is read of
// it by a listing.
destination::BackupManifest manifest_of(std::string_view notebook_id, std::int64_t created_at) {
  destination::BackupManifest manifest;
  manifest.notebook_id = std::string(notebook_id);
  manifest.created_at = created_at;
  manifest.source = {17, "test"};
  manifest.snapshot = {"notebook.db", 4096, std::string(64, 'a')};
  return manifest;
}

class BackupStalenessHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_id_ = testing::open_root(app_, notebook_);
    auto id = snapshot::read_file_plan(notebook_);
    ASSERT_TRUE(id.has_value());
    notebook_id_ = *id;
  }

  fs::path app_files() const { return data_.path() / "com.kestrelia.quillmark" / "quillmark"; }
  fs::path settings_file() const { return app_files() / "app-settings.json"; }
  fs::path database() const { return notebook_ / "notebook.db"; }

  // Writes the settings file: `payload` in the version 1 envelope.
  void write_settings(const Json& payload) {
    fs::create_directories(app_files());
    testing::write_text(settings_file(), Json{{"schema_version", 1}, {"payload", payload}}.dump());
  }
  // Settings naming a saved destination, with `history` as the history.
  void write_saved_destination(const Json& history) {
    write_settings({{"theme", "dark"},
                    {"recent_bundle_paths", Json::array()},
                    {"backup_destination_path", "/elsewhere"},
                    {"backup_destination_id", kSavedId},
                    {"backup_history", history}});
  }
  Json history_entry(std::string_view destination_id, double at) const {
    return {
        {"notebook_id", notebook_id_}, {"destination_id", destination_id}, {"last_success_at", at}};
  }
  Json stored_history() const {
    return Json::parse(testing::read_text(settings_file()))["payload"]["backup_history"];
  }

  // Every row of every table with an `updated_at` column made and changed
  // at `at` (a row is never changed before it was made).
  void set_changes_at(std::int64_t at) {
    const std::vector<std::string> tables = testing::sqlite3_shell(
        database(),
        "SELECT m.name || '|' || EXISTS (SELECT 1 FROM pragma_table_info(m.name) "
        "WHERE name = 'created_at') FROM sqlite_master m, pragma_table_info(m.name) p "
        "WHERE m.type = 'table' AND p.name = 'updated_at';");
    ASSERT_FALSE(tables.empty());
    const std::string time = std::to_string(at);
    std::string sql;
    for (const std::string& line : tables) {
      const std::string table = line.substr(0, line.find('|'));
      const bool made_at = line.ends_with("|1");
      sql += "UPDATE \"" + table + "\" SET " + (made_at ? "created_at = " + time + ", " : "") +
             "updated_at = " + time + ";";
    }
    testing::sqlite3_shell(database(), sql);
  }

  // Plants generation `n` of `notebook_id` made at `created_at` in the folder
  // destination at `folder` (made with its marker on first use); answers the
  // folder's destination id.
  std::string plant(const fs::path& folder, int n, std::string_view notebook_id,
                    std::int64_t created_at, bool sealed = false) {
    auto opened = destination::open_folder_replica(folder.string());
    EXPECT_TRUE(opened.has_value());
    if (!opened) return "";
    const auto manifest = manifest_of(notebook_id, created_at);
    const std::string id = testing::generation_id(n);
    if (sealed) {
      EnvelopeTransport<FolderTransport&> envelope(*opened, testing::test_backup_key(), 65'536);
      EXPECT_TRUE(testing::put_manifest(envelope, id, manifest).has_value());
    } else {
      EXPECT_TRUE(testing::put_manifest(*opened, id, manifest).has_value());
    }
    return opened->destination_id();
  }

  std::vector<std::string> cached_events() const {
    std::vector<std::string> out;
    for (std::string& event : testing::audit_events(data_.path(), kLifecycle)) {
      if (event.starts_with("backup_staleness_cached")) out.push_back(std::move(event));
    }
    return out;
  }

  testing::TempDir data_;
  testing::TempDir scratch_;
  fs::path notebook_ = scratch_.path() / "Notes.quillmark";
  fs::path folder_ = scratch_.path() / "backups";
  Headless app_{data_.path()};
  std::string root_id_;
  std::string notebook_id_;
};

TEST_F(BackupStalenessHeadlessTest, WithoutAnyDestinationTheHistoryIsNotConsulted) {
  // A saved id and an entry for it, but no saved path and none given.
  write_settings({{"theme", "dark"},
                  {"recent_bundle_paths", Json::array()},
                  {"backup_destination_id", kSavedId},
                  {"backup_history", Json::array({history_entry(kSavedId, now() - kDay)})}});
  const std::string before = testing::read_text(settings_file());
  const Json got = app_.ok("backup_staleness");
  EXPECT_EQ(got, staleness("no_destination", nullptr, nullptr, true, false));
  // A null path is no path.
  const Json null_path = app_.ok("backup_staleness", {{"destinationPath", nullptr}});
  EXPECT_EQ(null_path, got);
  EXPECT_EQ(testing::read_text(settings_file()), before);
  EXPECT_TRUE(cached_events().empty());
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(BackupStalenessHeadlessTest, AFolderWithThisNotebooksGenerationsDatesTheLastBackup) {
  const std::int64_t t = now();
  const std::string folder_id = plant(folder_, 1, notebook_id_, t - 3 * kDay);
  plant(folder_, 2, notebook_id_, t - 2 * kDay);
  plant(folder_, 3, kOtherNotebook, t - kDay);  // newer, but another notebook's
  // The history says otherwise for the saved destination; the folder wins.
  write_saved_destination(Json::array({history_entry(kSavedId, double(t - 9 * kDay))}));

  const Json got = app_.ok("backup_staleness", path_arg(folder_));
  // The notebook's rows were all made after the last backup, today.
  EXPECT_EQ(got, staleness("stale", double(t - 2 * kDay), 0, false, false));
  EXPECT_EQ(stored_history(), Json::array({history_entry(kSavedId, double(t - 9 * kDay)),
                                           history_entry(folder_id, double(t - 2 * kDay))}));
  EXPECT_TRUE(cached_events().empty());
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(BackupStalenessHeadlessTest, AFolderOfSealedGenerationsIsLockedAndTouchesNothing) {
  plant(folder_, 1, notebook_id_, now() - kDay, /*sealed=*/true);
  write_saved_destination(Json::array({history_entry(kSavedId, double(now() - kDay))}));
  const std::string before = testing::read_text(settings_file());

  const Json got = app_.ok("backup_staleness", path_arg(folder_));
  EXPECT_EQ(got, staleness("locked", nullptr, nullptr, false, true));
  EXPECT_EQ(testing::read_text(settings_file()), before);
  EXPECT_TRUE(cached_events().empty());
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(BackupStalenessHeadlessTest, FoldersThatCannotDateThisNotebookFallBackToTheHistory) {
  set_changes_at(now() - 2 * kDay);
  // Only another notebook's generation: never backed up, as far as anyone knows.
  plant(folder_, 1, kOtherNotebook, now());
  const Json other = app_.ok("backup_staleness", path_arg(folder_));
  EXPECT_EQ(other, staleness("never_backed_up", nullptr, 2, true, false));

  // A folder that does not exist yet is made, with its marker, and has
  // nothing to say; the saved destination's history answers.
  const double last = double(now() - 5 * kDay);
  write_saved_destination(Json::array({history_entry(kSavedId, last)}));
  const fs::path fresh = scratch_.path() / "new" / "backups";
  const Json made = app_.ok("backup_staleness", path_arg(fresh));
  EXPECT_EQ(made, staleness("stale", last, 2, true, false));
  EXPECT_TRUE(fs::is_regular_file(fresh / ".quillmark-backup-destination.json"));

  EXPECT_EQ(cached_events(),
            (std::vector<std::string>{"backup_staleness_cached state=NeverBackedUp",
                                      "backup_staleness_cached state=Stale"}));
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(BackupStalenessHeadlessTest, ChangesAreAgedInWholeDaysAgainstTheWeekThreshold) {
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> last_backup_age;  // none: never backed up
    std::int64_t change_age;
    Json expected;  // with `last_backup_at` filled in below
  };
  const std::int64_t hour = 3'600;
  const Case cases[] = {
      {"6 days 23 hours", 30 * kDay, 6 * kDay + 23 * hour,
       staleness("stale", nullptr, 6, true, false)},
      {"exactly 7 days", 30 * kDay, 7 * kDay, staleness("stale", nullptr, 7, true, true)},
      {"never backed up, 10 days", std::nullopt, 10 * kDay,
       staleness("never_backed_up", nullptr, 10, true, true)},
      {"nothing changed since", 1 * kDay, 2 * kDay,
       staleness("up_to_date", nullptr, nullptr, true, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t t = now();
    Json expected = c.expected;
    Json history = Json::array();
    if (c.last_backup_age) {
      expected["last_backup_at"] = double(t - *c.last_backup_age);
      history.push_back(history_entry(kSavedId, double(t - *c.last_backup_age)));
    }
    write_saved_destination(history);
    set_changes_at(t - c.change_age);
    const Json got = app_.ok("backup_staleness");
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(BackupStalenessHeadlessTest, TheSearchIndexsOwnTimesAreNotChanges) {
  write_saved_destination(Json::array());
  set_changes_at(now() - 3 * kDay);
  testing::sqlite3_shell(database(),
                         "CREATE TABLE search_index_probe(updated_at INTEGER); "
                         "INSERT INTO search_index_probe VALUES (" +
                             std::to_string(now() - 20 * kDay) + ");");
  const Json got = app_.ok("backup_staleness");
  EXPECT_EQ(got, staleness("never_backed_up", nullptr, 3, true, false));
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(BackupStalenessHeadlessTest, ALastBackupAheadOfTheClockMakesTheClockUnusable) {
  // The program reads the clock between the two readings here; when they
  // agree, the backup lies exactly one second ahead of it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::int64_t before = now();
    write_saved_destination(Json::array({history_entry(kSavedId, double(before + 1))}));
    const Json got = app_.ok("backup_staleness");
    if (now() != before) continue;
    EXPECT_EQ(got, staleness("clock_unusable", double(before + 1), nullptr, true, true));
    EXPECT_EQ(app_.finish(), 0);
    return;
  }
  FAIL() << "the clock never held still for one call";
}

TEST_F(BackupStalenessHeadlessTest, AMalformedSettingsFileRunsOnTheDefaultsAndStaysAsItWas) {
  const std::int64_t t = now();
  plant(folder_, 1, notebook_id_, t - kDay);
  fs::create_directories(app_files());
  const std::string malformed = R"({"schema_version":1,"payload":{"theme":)";
  testing::write_text(settings_file(), malformed);
  const Json got = app_.ok("backup_staleness", path_arg(folder_));
  EXPECT_EQ(got, staleness("stale", double(t - kDay), 0, false, false));
  EXPECT_EQ(testing::read_text(settings_file()), malformed);
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(BackupStalenessHeadlessTest, NoNotebookAndAnUnreadableFormatManifestFail) {
  fs::remove(notebook_ / "format.json");
  fs::create_directory(notebook_ / "format.json");
  const Json unreadable = app_.err("backup_staleness", path_arg(folder_));
  EXPECT_EQ(unreadable["step"], "write");
  EXPECT_TRUE(unreadable["message"].get<std::string>().starts_with(
      "backup failed during plan: could not read the notebook's format manifest: "))
      << unreadable.dump();
  EXPECT_EQ(unreadable["locked_reason"], nullptr);
  EXPECT_FALSE(fs::exists(folder_)) << "the manifest is read before the folder is touched";

  app_.ok("record_shutdown",
          testing::req({{"flush_ok", true}, {"failed_stores", 0}, {"timed_out", false}}));
  const Json closed = app_.err("backup_staleness");
  EXPECT_EQ(closed, (Json{{"step", "no_active_notebook"},
                          {"message", "no active notebook"},
                          {"locked_reason", nullptr}}));
  EXPECT_EQ(app_.finish(), 0);
}

}  // namespace qm::desktop::backup_staleness_headless_test
