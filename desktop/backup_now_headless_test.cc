// Process-level tests of `back_up_now`: the real `quillmark --headless` on
// a real notebook (a page, a rich-text canvas, a photo), backed up to folder
// destinations in temporary folders, with the audit file and the files the
// program leaves (the destination, the application settings) as witnesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/engine/encryption.h"
#include "platform/clock.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/sealed_destination.h"
#include "testing/process/canvas_page.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_now_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

constexpr std::string_view kMarker = ".quillmark-backup-destination.json";

Json path_req(const fs::path& folder) {
  return testing::req({{"destination", {{"kind", "path"}, {"path", folder.string()}}}});
}

Json refusal(std::string_view step, std::string_view message, const Json& reason = nullptr) {
  return Json{{"step", step}, {"message", message}, {"locked_reason", reason}};
}

Json read_json(const fs::path& path) { return Json::parse(testing::read_text(path)); }

std::int64_t now_secs() { return unix_seconds(system_clock()); }

// The generations a folder destination holds: its manifests, wherever the
// layout puts them.
std::vector<std::string> manifests_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == "manifest.json") out.push_back(entry.path().string());
  }
  return out;
}

// Encrypts the folder with the test kit's passphrase and key, as another
// computer would have: this program's passphrase store holds nothing for it.
void seal_folder(const fs::path& folder) {
  auto replica = destination::open_folder_replica(folder.string());
  ASSERT_TRUE(replica) << replica.error().debug();
  auto sealed = encryption::establish_encryption(std::move(*replica), testing::test_passphrase(),
                                                 testing::test_backup_key(), testing::kQuickCosts);
  ASSERT_TRUE(sealed) << sealed.error().debug();
}

class BackupNowHeadlessTest : public testing::CanvasPageTest {
 protected:
  // Opens the notebook and gives it something of each kind to back up: a
  // page, a rich-text canvas with text, and a photo's blob.
  void fill(Headless& app) {
    open(app);
    const std::string text =
        app.ok("create_rich_text_instance", testing::req({{"page_id", page_},
                                                          {"x", 0},
                                                          {"y", 0},
                                                          {"width", 10},
                                                          {"height", 10},
                                                          {"z_index", 0},
                                                          {"settings", "{}"}}))["id"];
    app.ok("set_rich_text_instance_doc",
           testing::set_doc(text, R"({"type":"doc","content":[{"type":"paragraph","content":)"
                                  R"([{"type":"text","text":"Lisbon, day one"}]}]})"));
    const fs::path photo = base_ / "tram.png";
    const testing::ProgramRun made =
        testing::run_program({"convert", "-size", "6x4", "xc:yellow", photo.string()});
    ASSERT_EQ(made.status, 0);
    app.event({{"event", "drop"}, {"paths", {photo.string()}}});
    app.ok("add_photo", testing::req({{"path", photo.string()}}));
  }

  fs::path settings_file() const {
    return data_.path() / "com.kestrelia.quillmark/quillmark/app-settings.json";
  }

  testing::TempDir destinations_;
  const fs::path folder_ = destinations_.path() / "backups";
};

TEST_F(BackupNowHeadlessTest, ABackupToAnEmptyFolderAnswersItsCountsAndRecordsTheSuccess) {
  Headless app(data_.path());
  fill(app);
  const std::int64_t before = now_secs();
  const std::string reply = app.text("back_up_now", path_req(folder_));
  const std::int64_t after = now_secs();
  ASSERT_TRUE(reply.starts_with("\"ok\":")) << reply;
  const Json run = Json::parse(reply.substr(5));

  const Json marker = read_json(folder_ / kMarker);
  const std::string notebook_id = read_json(trip_ / "format.json")["notebook_id"];
  EXPECT_FALSE(run["run_id"].get<std::string>().empty());
  EXPECT_EQ(run["destination_id"], marker["destination_id"]);
  EXPECT_EQ(run["notebook_id"], notebook_id);
  // format.json, the photo, the rich-text marker blob... and the snapshot.
  EXPECT_GE(run["objects_written"].get<int>(), 3) << reply;
  EXPECT_EQ(run["objects_skipped"], 0);
  EXPECT_GT(run["bytes_written"].get<double>(), 0.0);
  EXPECT_EQ(run["reclaimed"], 0);
  EXPECT_EQ(run["encrypted"], false);
  EXPECT_EQ(run["reclaim_refused_stale_listing"], false);
  // The fields in their order, the byte count a float, the counts integers.
  EXPECT_TRUE(std::regex_match(
      reply,
      std::regex(R"re("ok":\{"run_id":"[^"]+","destination_id":"[^"]+","notebook_id":"[^"]+",)re"
                 R"re("objects_written":\d+,"objects_skipped":0,"bytes_written":\d+\.\d+,)re"
                 R"re("reclaimed":0,"encrypted":false,"reclaim_refused_stale_listing":false\})re")))
      << reply;
  EXPECT_EQ(manifests_in(folder_).size(), 1u);

  // The history holds the pair, stamped in whole seconds.
  const Json history = read_json(settings_file())["payload"]["backup_history"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["notebook_id"], notebook_id);
  EXPECT_EQ(history[0]["destination_id"], marker["destination_id"]);
  const double at = history[0]["last_success_at"];
  EXPECT_EQ(at, static_cast<double>(static_cast<std::int64_t>(at)));
  EXPECT_GE(at, static_cast<double>(before));
  EXPECT_LE(at, static_cast<double>(after));

  // Nothing changed: the second run skips what the first uploaded (only
  // the small format file is written again) and stamps the same pair.
  const Json second = app.ok("back_up_now", path_req(folder_));
  EXPECT_EQ(second["objects_skipped"], run["objects_written"].get<int>() - 1) << second.dump();
  EXPECT_EQ(second["objects_written"], 1) << second.dump();
  EXPECT_EQ(manifests_in(folder_).size(), 2u);
  EXPECT_EQ(read_json(settings_file())["payload"]["backup_history"].size(), 1u);
  EXPECT_EQ(app.finish(), 0);

  std::vector<std::string> ops;
  for (const std::string& event :
       testing::audit_events(data_.path(), "quillmark.bundle_lifecycle")) {
    const std::string op = event.substr(0, event.find(' '));
    if (op.starts_with("backup_")) ops.push_back(op);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"backup_started", "backup_succeeded", "backup_started",
                                           "backup_succeeded"}));
}

TEST_F(BackupNowHeadlessTest, ArgumentsAndAClosedNotebookAreRefusedBeforeAnythingIsWritten) {
  Headless app(data_.path());
  EXPECT_EQ(app.err("back_up_now"),
            "invalid args `req` for command `back_up_now`: command back_up_now missing required "
            "key req");
  const Json wrong_kind =
      app.err("back_up_now", testing::req({{"destination", {{"kind", "cloud"}, {"path", "/x"}}}}));
  EXPECT_TRUE(wrong_kind.is_string()) << wrong_kind.dump();
  EXPECT_EQ(app.err("back_up_now", path_req(folder_)),
            refusal("no_active_notebook", "no active notebook"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_FALSE(fs::exists(folder_)) << "the destination was opened without a notebook";
  EXPECT_FALSE(fs::exists(settings_file()));
}

// Neither XDG_DATA_HOME nor HOME: the application data folder is unknown,
// which the command says before it looks at the notebook or the destination.
TEST_F(BackupNowHeadlessTest, WithoutAnApplicationDataFolderTheBackupIsRefused) {
  Headless app(data_.path(), {"env", "-u", "XDG_DATA_HOME", "-u", "HOME"});
  open(app);
  EXPECT_EQ(app.err("back_up_now", path_req(folder_)),
            refusal("write", "app data directory unavailable: unknown path"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_FALSE(fs::exists(folder_));
}

// Another computer's run took the lease ten minutes ago: still live, so
// this run stops before it writes a generation.
TEST_F(BackupNowHeadlessTest, AForeignLeaseTenMinutesOldRefusesTheRun) {
  Headless app(data_.path());
  fill(app);
  fs::create_directories(folder_);
  testing::write_text(folder_ / ".lease", R"({"run_id":"den-computer-run","acquired_at":)" +
                                              std::to_string(now_secs() - 600) + "}");
  const Json refused = app.err("back_up_now", path_req(folder_));
  EXPECT_EQ(refused["step"], "concurrent_run") << refused.dump();
  EXPECT_TRUE(std::regex_match(
      refused["message"].get<std::string>(),
      std::regex(R"(another backup is already running against this destination \(run )"
                 R"(den-computer-run, 60[01]s ago\))")))
      << refused.dump();
  EXPECT_EQ(refused["locked_reason"], nullptr);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(manifests_in(folder_).empty());
  EXPECT_FALSE(fs::exists(settings_file()) &&
               !read_json(settings_file())["payload"]["backup_history"].empty())
      << "a failed run was recorded";
}

// An encrypted folder whose key this computer cannot give: locked, and no
// run starts. The program's Secret Service does not answer here, and the
// switched-off store is never asked.
TEST_F(BackupNowHeadlessTest, AnEncryptedFolderWithoutItsKeyIsLockedAndNothingRuns) {
  seal_folder(folder_);
  testing::SecretScan secrets;
  secrets.add("correct horse battery");
  secrets.add(testing::test_backup_key().bytes());
  struct Case {
    std::vector<std::string> launcher;
    Json reason;
    std::string_view message;
  };
  const Case cases[] = {
      {{"env"},
       "store_unavailable",
       "this destination is encrypted and this computer's credential store could not be "
       "reached, so the saved passphrase cannot be read"},
      {{"env", "QUILLMARK_PASSPHRASE_STORE=disabled"},
       "policy_disabled",
       "this destination is encrypted and the saved-passphrase store is switched off, so the "
       "passphrase must be entered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.dump());
    Headless app(data_.path(), c.launcher);
    open(app);
    const std::string reply = app.text("back_up_now", path_req(folder_));
    EXPECT_EQ(reply, "\"err\":" + refusal("destination_locked", c.message, c.reason).dump());
    EXPECT_EQ(app.finish(), 0);
    secrets.check_text("the reply", reply);
    secrets.check_text("standard error", app.stderr_text());
  }
  EXPECT_TRUE(manifests_in(folder_).empty());
  for (const std::string& event :
       testing::audit_events(data_.path(), "quillmark.bundle_lifecycle")) {
    EXPECT_FALSE(event.starts_with("backup_started")) << event;
  }
  secrets.check_tree(data_.path());
}

// A removable drive that is not mounted: its folder is missing. When this
// computer has backed up there (the saved folder, whose id the history
// holds), the run is refused with the folder named, and nothing is made on
// the local disk; a folder never backed up to is still made, parents and all.
TEST_F(BackupNowHeadlessTest, AMissingFolderBackedUpToBeforeIsRefusedAndANewOneIsMade) {
  const fs::path drive = destinations_.path() / "drive";
  const fs::path known = drive / "quillmark" / "backups";
  Headless app(data_.path());
  fill(app);
  const Json first = app.ok("back_up_now", path_req(known));
  Json settings = app.ok("get_app_settings");
  settings["backup_destination_path"] = known.string();
  settings["backup_destination_id"] = first["destination_id"];
  EXPECT_EQ(app.ok("set_app_settings", Json{{"req", {{"settings", settings}}}}), nullptr);
  fs::remove_all(drive);  // the drive is unplugged

  const Json refused = app.err("back_up_now", path_req(known));
  const std::string message = refused.value("message", "");
  EXPECT_NE(message.find("\"" + known.string() + "\""), std::string::npos) << refused.dump();
  EXPECT_NE(message.find("is its drive connected?"), std::string::npos) << refused.dump();
  EXPECT_FALSE(fs::exists(drive)) << "the missing folder was made on the local disk";

  // Another folder, never backed up to, under missing parents: made.
  const fs::path fresh = destinations_.path() / "new" / "nested" / "backups";
  const Json made = app.ok("back_up_now", path_req(fresh));
  EXPECT_NE(made["destination_id"], first["destination_id"]);
  EXPECT_EQ(manifests_in(fresh).size(), 1u);
  // With the drive back, the known folder takes backups again.
  fs::create_directories(known);
  EXPECT_TRUE(app.text("back_up_now", path_req(known)).starts_with("\"ok\":"));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::backup_now_headless_test
