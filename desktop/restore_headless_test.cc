// Process-level tests of restore_backup_generation: a notebook made through
// the real `quillmark --headless` (pages, a rich-text canvas, a picture, a
// table, a calendar and a tag), backed up to a folder destination the way a
// backup run writes a generation, restored by the program and opened again,
// where it must read back exactly as the original did at backup time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "backup/engine/restore_staging.h"
#include "platform/app_data.h"
#include "platform/process_identity.h"
#include "svc-file/bundle_manifest.h"
#include "testing/backup/bundle_generation.h"
#include "testing/backup/kill_rounds.h"
#include "testing/process/headless.h"
#include "testing/process/notebook_contents.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::restore_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;

constexpr std::string_view kGeneration = "0190a3c4-7b2e-7c11-9d4f-000000000001";

// The restore staging folders in `parent`.
std::vector<std::string> staging_in(const fs::path& parent) {
  std::vector<std::string> names = testing::names_in(parent);
  std::erase_if(names,
                [](const std::string& n) { return !n.starts_with(restore::kStagingPrefix); });
  return names;
}

class RestoreHeadlessTest : public testing::TripNotebookTest {
 protected:
  RestoreHeadlessTest() {
    fs::create_directories(files_);
    fs::create_directories(parent_);
  }

  // Makes the notebook, reads it back and backs it up; answers what it
  // showed.
  Json made_and_backed_up() {
    Json shown;
    {
      Headless app(data_.path());
      const std::string root = open_trip(app);
      testing::fill_notebook(app, root, files_);
      shown = testing::read_back(app, root);
      EXPECT_EQ(shown["canvases"].size(), 4u) << shown.dump();
      EXPECT_EQ(app.finish(), 0);
    }
    auto folder = destination::open_folder_replica(dest_.string());
    EXPECT_TRUE(folder.has_value());
    testing::write_bundle_generation(trip_, *folder, std::string(kGeneration));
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
    EXPECT_EQ(testing::read_back(app, original["root"]), original);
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
                                {"message",
                                 "a backup cannot be restored inside the notebook that "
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
      // The start-up removed what the killed program left.
      EXPECT_TRUE(staging_in(parent_).empty()) << "left by the last round";
      app.send("restore_backup_generation", restore_req(parent_.string(), "Trip"));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }  // killed with SIGKILL here, unless it had finished
    std::cout << "round " << round << ":";
    for (const std::string& name : testing::names_in(parent_)) std::cout << " " << name;
    std::cout << "\n";
    for (const std::string& name : testing::names_in(parent_)) {
      if (name.starts_with(restore::kStagingPrefix)) continue;
      ASSERT_EQ(name, "Trip.quillmark");
      EXPECT_TRUE(testing::files_below(target) == complete) << "a partly restored notebook";
      EXPECT_EQ(testing::sqlite3_text(target / "notebook.db", "PRAGMA integrity_check"), "ok");
      fs::remove_all(target);
    }
    // The killed run's lease is left for the next run to take over.
  }
  // And a restore after the last kill completes.
  Headless app(data_.path());
  app.ok("restore_backup_generation", restore_req(parent_.string(), "Trip"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(testing::names_in(parent_), std::vector<std::string>{"Trip.quillmark"});
  EXPECT_FALSE(fs::exists(dest_ / ".lease"));
}

// A staging folder a killed restore of this computer left goes with the
// next restore into its folder; one of a process still running, one of
// another computer, and the user's own hidden folders stay.
TEST_F(RestoreHeadlessTest, TheNextRestoreRemovesStagingFoldersOfGoneProcesses) {
  made_and_backed_up();
  const ProcessIdentity me = this_process();
  const ProcessIdentity gone{me.pid, me.started + 1};
  const std::string machine =
      machine_identity(app_files_folder(data_.path() / kAppIdentifier)).value().substr(0, 12);
  const std::string prefix(restore::kStagingPrefix);
  const std::string stale = prefix + gone.tag() + "-" + machine + "-abcdef";
  const std::string running = prefix + me.tag() + "-" + machine + "-abcdef";
  const std::string elsewhere = prefix + gone.tag() + "-0123456789ab-abcdef";
  for (const std::string& name : {stale, running, elsewhere, std::string(".hidden")}) {
    fs::create_directories(parent_ / name / "blobs");
    testing::write_text(parent_ / name / "notebook.db", "plaintext");
  }
  Headless app(data_.path());
  app.ok("restore_backup_generation", restore_req(parent_.string(), "Trip"));
  EXPECT_EQ(app.finish(), 0);
  std::vector<std::string> kept{".hidden", elsewhere, running, "Trip.quillmark"};
  std::ranges::sort(kept);
  EXPECT_EQ(testing::names_in(parent_), kept);
}

// The restored notebook is the user's like any copy: folders and files get
// the modes the umask gives a new one, not the staging folder's 0700/0600.
TEST_F(RestoreHeadlessTest, RestoredFoldersAndFilesGetTheUsualModes) {
  made_and_backed_up();
  const mode_t mask = ::umask(022);
  Headless app(data_.path());
  app.ok("restore_backup_generation", restore_req(parent_.string(), "Trip"));
  EXPECT_EQ(app.finish(), 0);
  ::umask(mask);
  const fs::path target = parent_ / "Trip.quillmark";
  std::map<std::string, mode_t> modes;
  std::map<std::string, mode_t> usual;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    struct stat st{};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    const std::string name = fs::relative(entry.path(), target).string();
    modes[name] = st.st_mode & 07777;
    usual[name] = S_ISDIR(st.st_mode) ? 0755 : 0644;
  }
  struct stat top{};
  ASSERT_EQ(::stat(target.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0755u);
  EXPECT_GT(modes.size(), 3u);
  EXPECT_EQ(modes, usual);
}

}  // namespace qm::desktop::restore_headless_test
