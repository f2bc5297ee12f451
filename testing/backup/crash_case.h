// What the whole-program kill tests share (desktop/keyring_tests/): a
// notebook whose text holds a marker word, destinations of each kind the
// program is killed at (a plain folder, an encrypted folder, an encrypted
// paired host), and the checks made with the program started again after a
// kill:
//   - no file holding the notebook's text outside the notebook and the
//     chosen restore folder (the temporary folder, the cache folder, the
//     application data folder, an encrypted destination, the host);
//   - no temporary file: the temporary folder and the program's work folder
//     are empty (but for a killed delete's record, which the next backup
//     there finishes), and neither the data folder nor a destination holds
//     one;
//   - no restore staging folder;
//   - no stale lease: the next backup runs at once, and leaves no lease
//     behind, nor an empty folder in the destination's layout;
//   - the user's own folders and files beside the layout of a destination
//     folder, an empty one among them, are as the user left them;
//   - every generation verifies.
//
// Runs under the Secret Service fixture: a restarted program opens an
// encrypted destination by itself from the keyring.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/engine/delete_records.h"
#include "backup/engine/restore_staging.h"
#include "backup/objects/object_layout.h"
#include "platform/app_data.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"
#include "testing/backup/encryption_setup_round.h"
#include "testing/backup/host_destination.h"
#include "testing/process/headless.h"
#include "testing/process/notebook_contents.h"
#include "testing/test_support.h"
#include "testing/work_folder.h"

namespace qm::testing::crash_case {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A word only the notebook's own text holds.
inline constexpr std::string_view kMarker = "quokkalantern";
inline constexpr std::string_view kPassphrases[] = {"correct horse battery staple",
                                                    "a second passphrase for the trip"};

// A temporary file's name: the program's own kinds, and the plain ".tmp"
// and six characters.
inline bool is_temp_name(const std::string& name) {
  return name.starts_with(owned_temp::kFilePrefixStart) || is_temp_file_name(name, ".tmp");
}

// The files below `root` whose bytes hold `word`.
inline std::vector<std::string> files_holding(const fs::path& root, std::string_view word) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(word) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The temporary files below `root`, and when it is a destination
// (`destination`), the empty folders of its layout, by relative path.
inline std::vector<std::string> stray_entries(const fs::path& root, bool destination) {
  std::vector<std::string> stray;
  if (!fs::exists(root)) return stray;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path relative = entry.path().lexically_relative(root);
    const bool in_layout = object_layout::is_layout_folder(relative.begin()->string());
    if (is_temp_name(entry.path().filename().string()) ||
        (destination && in_layout && entry.is_directory() && fs::is_empty(entry.path()))) {
      stray.push_back(relative.string());
    }
  }
  return stray;
}

// What a user keeps in a destination folder beside the program's layout:
// a project's folders, one of them empty, and a file deeper down, by path
// with the file's text ("" for a folder).
inline const std::map<std::string, std::string>& users_own() {
  static const std::map<std::string, std::string> own = {
      {"Project scaffold", ""},
      {"Project scaffold/drafts", ""},
      {"Project scaffold/drafts/empty", ""},
      {"Tax 2026", ""},
      {"Tax 2026/receipts.txt", "fuel 41.20\nferry 18.00\n"}};
  return own;
}
inline void plant_users_own(const fs::path& folder) {
  for (const auto& [path, text] : users_own()) {
    if (text.empty()) {
      fs::create_directories(folder / path);
    } else {
      write_text(folder / path, text);
    }
  }
}
// What of it is there now, in the same form.
inline std::map<std::string, std::string> users_own_found(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& [path, text] : users_own()) {
    const fs::path at = folder / path;
    if (fs::is_directory(fs::symlink_status(at))) {
      found[path] = "";
    } else if (fs::is_regular_file(fs::symlink_status(at))) {
      found[path] = read_text(at);
    }
  }
  return found;
}

// One destination of the test: how the program names it, and where its
// objects lie.
struct Place {
  std::string name;
  bool sealed = false;
  Json reference;
  fs::path objects;
  std::unique_ptr<OwnHost> host;
};

class CrashCase : public ::testing::Test {
 protected:
  CrashCase() {
    fs::create_directories(files_);
    fs::create_directories(tmp_);
    fs::create_directories(restores_);
  }

  // The program, with a temporary folder of the test's own.
  std::unique_ptr<Headless> start() {
    return std::make_unique<Headless>(home_.path(), std::vector<std::string>{"env", tmpdir()});
  }
  std::string tmpdir() const { return "TMPDIR=" + tmp_.string(); }
  // A program with the notebook open.
  std::unique_ptr<Headless> start_open() {
    auto app = start();
    root_ = open_root(*app, trip_);
    return app;
  }
  static void finish(std::unique_ptr<Headless>& app) {
    EXPECT_EQ(app->finish(), 0) << app->stderr_text();
    app.reset();
  }

  // The notebook, made once: what fill_notebook makes, and a page whose
  // text holds the marker.
  void made() {
    auto app = start();
    root_ = open_root(*app, trip_);
    fill_notebook(*app, root_, files_);
    const std::string page = append_node(*app, "page", root_, "Notes");
    const std::string text = app->ok("create_rich_text_instance", placed_canvas({}, page))["id"];
    const std::string doc =
        R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"the )" +
        std::string(kMarker) + R"( by the harbour"}]}]})";
    app->ok("set_rich_text_instance_doc", req({{"instance_id", text}, {"data", doc}}));
    shown_ = read_back(*app, root_);
    finish(app);
  }

  // A folder destination that already holds the user's own things.
  Place folder_place(std::string name, bool sealed) {
    Place place{name, sealed, {}, base_ / "destinations" / name, nullptr};
    fs::create_directories(place.objects);
    plant_users_own(place.objects);
    place.reference = {{"kind", "path"}, {"path", place.objects.string()}};
    if (sealed) encrypt(place);
    return place;
  }
  Place host_place() {
    Place place{"host",
                true,
                {},
                {},
                std::make_unique<OwnHost>(std::vector<std::string>{"--print-pairing"})};
    auto app = start();
    const Json paired =
        app->ok("pair_with_short_code", req({{"nickname", "den"},
                                             {"address", place.host->host().address()},
                                             {"short_code", place.host->host().code()}}));
    place.reference = {{"kind", "registered"}, {"entry_id", paired["entry_id"]}};
    finish(app);
    encrypt(place);
    // The pairing's own folder below the host's storage.
    place.objects = place.host->folder() / "storage";
    for (const auto& entry : fs::recursive_directory_iterator(place.objects)) {
      if (entry.path().filename() == ".quillmark-backup-destination.json") {
        place.objects = entry.path().parent_path();
        break;
      }
    }
    return place;
  }
  void encrypt(const Place& place) {
    auto app = start();
    encryption_setup_round::begin_and_confirm(*app, place.reference, kPassphrases[0]);
    finish(app);
  }

  Json destination_req(const Place& place, Json fields = Json::object()) const {
    fields["destination"] = place.reference;
    return req(fields);
  }
  // The generations' ids, newest first.
  std::vector<std::string> generations(Headless& app, const Place& place) {
    const Json listed = app.ok("list_backup_generations", destination_req(place));
    std::vector<std::string> ids;
    if (!listed.contains("generations")) return ids;
    for (const Json& g : listed["generations"]) ids.push_back(g["id"]);
    return ids;
  }
  // A backup that must succeed at once: a killed run's lease holds nothing.
  // Answers the reply.
  Json back_up(Headless& app, const Place& place) {
    Json run = app.call("back_up_now", destination_req(place));
    EXPECT_TRUE(run.contains("ok")) << place.name << ": " << run.dump();
    return run;
  }

  // What is checked after every kill, with the program started again;
  // answers the reply of the backup it makes.
  Json check_after_kill(Headless& app, const Place& place) {
    // No notebook text where it does not belong.
    for (const fs::path& where : {tmp_, cache_, data_}) {
      EXPECT_EQ(files_holding(where, kMarker), std::vector<std::string>{}) << where;
    }
    if (place.sealed) {
      EXPECT_EQ(files_holding(place.objects, kMarker), std::vector<std::string>{});
    }
    // No temporary file, no staging folder (the start-up swept them); a
    // killed delete's record waits for the next lease at its destination.
    EXPECT_EQ(names_in(tmp_), std::vector<std::string>{});
    std::vector<std::string> work = work_entries(cache_);
    std::erase_if(work, [](const std::string& name) {
      return name.starts_with(delete_records::kRecordPrefix);
    });
    EXPECT_EQ(work, std::vector<std::string>{});
    EXPECT_EQ(stray_entries(data_, false), std::vector<std::string>{});
    for (const auto& entry : fs::recursive_directory_iterator(restores_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(restore::kStagingPrefix))
          << entry.path();
    }
    // The next run is not refused, finishes a killed delete's record, cleans
    // the layout up and leaves no lease.
    Json run = back_up(app, place);
    EXPECT_EQ(work_entries(cache_), std::vector<std::string>{});
    EXPECT_EQ(stray_entries(place.objects, true), std::vector<std::string>{});
    if (!place.host) {
      EXPECT_FALSE(fs::exists(place.objects / ".lease"));
      EXPECT_EQ(users_own_found(place.objects), users_own());
    }
    // Every generation verifies.
    for (const std::string& id : generations(app, place)) {
      const Json verified =
          app.call("verify_backup_generation", destination_req(place, {{"generation_id", id}}));
      EXPECT_TRUE(verified.contains("ok")) << id << ": " << verified.dump();
    }
    return run;
  }

  // The newest generation (the listing's first) restores equal to the
  // notebook.
  void check_restores_equal(Headless& app, const Place& place) {
    const std::vector<std::string> ids = generations(app, place);
    ASSERT_FALSE(ids.empty());
    const fs::path parent = restores_ / ("equal-" + place.name);
    fs::create_directories(parent);
    const Json restored = app.call("restore_backup_generation",
                                   destination_req(place, {{"generation_id", ids.front()},
                                                           {"into_parent_dir", parent.string()},
                                                           {"folder_name", "Trip"}}));
    ASSERT_TRUE(restored.contains("ok")) << restored.dump();
    app.ok("open_notebook", req({{"path", (parent / "Trip.quillmark").string()}}));
    EXPECT_EQ(read_back(app, root_), shown_);
    fs::remove_all(parent);
  }

  TempDir home_;
  TempDir dir_;
  const fs::path base_ = fs::canonical(dir_.path());
  const fs::path trip_ = base_ / "Trip.quillmark";
  const fs::path files_ = base_ / "files";
  const fs::path restores_ = base_ / "restores";
  // The program's temporary folder, cache folder and data folder.
  const fs::path tmp_ = base_ / "tmp";
  const fs::path cache_ = home_.path() / "cache";
  const fs::path data_ = home_.path() / std::string(kAppIdentifier);
  std::string root_;
  Json shown_;
};

}  // namespace qm::testing::crash_case
