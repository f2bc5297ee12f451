// A user's whole backup life through the real program, one
// `quillmark --headless` per phase, on a modest journal notebook, against
// one destination of each kind (a JourneyPlace): switch encryption on, back
// up twice around an edit, lose the keys and get them back with the
// passphrase or the recovery code, change the passphrase, verify, restore
// every generation and compare it with the notebook as it was, have bad
// restores refused, delete generations and reclaim what only they used,
// and finally scan everything the run left for its secrets.
//
// Runs under the Secret Service fixture: a restarted program must open a
// sealed destination by itself from the keyring.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backup/format/reclaim_watermark.h"
#include "svc-file/bundle_manifest.h"
#include "testing/backup/encryption_setup_round.h"
#include "testing/backup/kill_rounds.h"
#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/notebook_contents.h"
#include "testing/process/search_hits.h"
#include "testing/process/secret_scan.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_journey {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;
using Objects = std::map<std::string, std::uint64_t>;  // key -> stored size

inline constexpr std::string_view kFirst = testing::encryption_setup_round::kPassphrase;
inline constexpr std::string_view kWrongOnce = "incorrect mule staple";
inline constexpr std::string_view kWrongTwice = "staple battery horse";
inline constexpr std::string_view kSecond = "a second passphrase for the trip";
inline constexpr std::string_view kThird = "the third passphrase, kept for good";

inline constexpr std::string_view kLockedNoEntry =
    R"("err":{"step":"destination_locked","message":"this destination is encrypted and no key )"
    R"(is available on this computer yet","locked_reason":"no_entry"})";

// `key` of `reply` when it is an object holding it; null otherwise (an
// answer that did not come, or a rejection where a value was expected,
// fails the case without stopping it).
inline Json field(const Json& reply, std::string_view key) {
  return reply.is_object() && reply.contains(key) ? reply[std::string(key)] : Json();
}
inline std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// One kind of destination the journey runs on.
class JourneyPlace {
 public:
  virtual ~JourneyPlace() = default;

  // Whether the journey switches encryption on here.
  virtual bool sealed() const = 0;
  // The program, on whatever terms this place needs (the store's authority
  // through the test hooks).
  virtual std::unique_ptr<Headless> launch(const fs::path& home) {
    return std::make_unique<Headless>(home);
  }
  // Makes the destination known to the program (saved or paired) when it
  // must be; answers the reference the commands take.
  virtual Json save(Headless& app) = 0;
  // The destination's objects as another program lists them.
  virtual Objects objects() = 0;
  // Removes the object `key` behind the program's back.
  virtual void remove(const std::string& key) = 0;
  // The folder destination itself, when this is one.
  virtual std::optional<fs::path> folder() const { return std::nullopt; }
  // What forget_all_backup_keys counts as access keys cleared here: one per
  // registered destination (a paired host too, whose pairing stays), none
  // for a folder.
  virtual std::uint32_t credentials() const { return 0; }
  // Saves again what forgetting the keys took besides the key itself (an
  // object store's access key).
  virtual void save_access_again(Headless&) {}
  // What backing up answers once the keys are forgotten; a place whose
  // access key went too saves it again, so that the key is all that lacks.
  virtual void check_forgotten(Headless& app, const Json& destination) {
    EXPECT_EQ(app.text("back_up_now", req({{"destination", destination}})), kLockedNoEntry);
  }
  // The keyring's backup entries that outlive the last forget.
  virtual std::vector<std::string> kept_keyring_users() const { return {}; }
  // Adds the secrets this place holds to `scan`; scan_stored scans every
  // byte the place stores.
  virtual void add_secrets(testing::SecretScan&) const {}
  virtual void scan_stored(const testing::SecretScan& scan) = 0;
};

// The files below `root`, by relative path, with their sizes (none read:
// a folder destination keeps a large space reserve).
inline Objects sizes_below(const fs::path& root) {
  Objects out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = entry.file_size();
  }
  return out;
}

// A folder destination, plain or sealed.
class FolderPlace : public JourneyPlace {
 public:
  explicit FolderPlace(bool sealed) : sealed_(sealed) { fs::create_directories(folder_); }

  bool sealed() const override { return sealed_; }
  Json save(Headless&) override { return {{"kind", "path"}, {"path", folder_.string()}}; }
  Objects objects() override { return sizes_below(folder_); }
  void remove(const std::string& key) override { fs::remove(folder_ / key); }
  std::optional<fs::path> folder() const override { return folder_; }
  void scan_stored(const testing::SecretScan& scan) override { scan.check_tree(folder_); }

 private:
  bool sealed_;
  testing::TempDir dir_;
  fs::path folder_ = fs::canonical(dir_.path()) / "Backups";
};

// What a phase of the journey keeps of a generation: its id, and the
// notebook as the program showed it right after that backup.
struct Generation {
  std::string id;
  Json shown;
};

// The journey on one place.
class Journey {
 public:
  explicit Journey(JourneyPlace& place) : place_(place) {
    fs::create_directories(files_);
    fs::create_directories(restores_);
  }

  // The phases in their order; a phase that cannot go on stops the
  // journey, since the next ones build on it.
  void run() {
    using Phase = void (Journey::*)();
    std::vector<std::pair<std::string_view, Phase>> phases = {
        {"encrypt and back up twice", &Journey::started}};
    if (place_.sealed()) {
      phases.push_back({"the keys lost, the passphrase typed", &Journey::keys_lost_and_found});
      phases.push_back({"the recovery code", &Journey::recovered_with_code});
    }
    phases.push_back({"restores", &Journey::restored});
    phases.push_back({"refused restores", &Journey::restores_refused});
    phases.push_back({"deletions and reclaim", &Journey::reclaimed});
    if (place_.folder() && !place_.sealed()) {
      phases.push_back({"staleness", &Journey::staleness});
      phases.push_back({"rollback copies", &Journey::rollback_copies});
    }
    phases.push_back({"the secret scan", &Journey::scanned});
    for (const auto& [name, phase] : phases) {
      SCOPED_TRACE(name);
      (this->*phase)();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  // --- the program, phase by phase ------------------------------------------

  std::unique_ptr<Headless> start() {
    auto app = place_.launch(home_.path());
    app->keep_transcript();
    return app;
  }
  // Ends a phase: the program exits cleanly, and all it said is kept for the
  // scan.
  void end(std::unique_ptr<Headless>& app) {
    EXPECT_EQ(app->finish(), 0) << app->stderr_text();
    said_ += answers_without_the_code(app->transcript());
    errors_ += app->stderr_text();
    app.reset();
  }

  // The lines the program wrote but the one answer that shows the recovery
  // code, which is that answer's purpose.
  static std::string answers_without_the_code(const std::string& transcript) {
    std::string kept;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("ok":{"rendered":)") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  Json back_up(Headless& app) {
    Json before = listing(app);
    Json run = app.ok("back_up_now", req({{"destination", destination_}}));
    EXPECT_EQ(field(run, "encrypted"), place_.sealed()) << run.dump();
    std::set<std::string> known;
    for (const Json& g : before["generations"]) known.insert(g["id"].get<std::string>());
    Json after = listing(app);
    for (const Json& g : after["generations"]) {
      const std::string id = g["id"];
      if (!known.contains(id)) generations_.push_back({id, seen(app)});
    }
    return run;
  }
  Json listing(Headless& app) {
    return app.ok("list_backup_generations", req({{"destination", destination_}}));
  }
  Json generation_req(std::string_view id) const {
    return req({{"destination", destination_}, {"generation_id", id}});
  }
  // The notebook as the program shows it, with three searches.
  Json seen(Headless& app) {
    Json shown = testing::read_back(app, root_);
    for (std::string_view word : {"lighthouse", "Aurora", "Museum"}) {
      shown["search"][std::string(word)] = testing::search_word(app, word);
    }
    return shown;
  }
  void rename_a_page(Headless& app, std::string_view name) {
    Json pages = app.ok("get_children", req({{"parent_id", root_}}));
    app.ok("rename_node", req({{"node_id", pages[6]["id"]}, {"new_name", name}}));
  }
  Json unlock(Headless& app, std::string_view passphrase) {
    return app.call("unlock_backup_destination",
                    req({{"destination", destination_}, {"passphrase", passphrase}}));
  }
  // Forgets every key; then nothing of a passphrase or of the recovery code
  // any call of this program carried is left in its memory, nor, when
  // `cored`, in a core gcore takes of it (its threads' registers included).
  Json forget(Headless& app, bool cored = false) {
    Json forgot = app.ok("forget_all_backup_keys");
    EXPECT_EQ(forgot["cleared"], 1) << forgot.dump();
    EXPECT_EQ(forgot["credentials_cleared"], place_.credentials()) << forgot.dump();
    EXPECT_EQ(forgot["failed"], 0);
    if (place_.sealed()) {
      testing::SecretScan scan;
      testing::encryption_setup_round::add_round_secrets(scan, code_);
      for (std::string_view passphrase : {kWrongOnce, kWrongTwice, kSecond, kThird}) {
        scan.add(passphrase);
      }
      scan.check_memory("the program after forget_all_backup_keys", app.pid());
      if (cored) scan.check_core("the program after forget_all_backup_keys", app.pid());
    }
    return forgot;
  }

  // --- 1: encrypt, back up twice around an edit, list and verify ------------

  void started() {
    auto app = start();
    root_ = testing::open_root(*app, trip_);
    testing::fill_journal(*app, root_, files_);
    destination_ = place_.save(*app);
    if (place_.sealed()) {
      Json state = app->ok("backup_encryption_state", req({{"destination", destination_}}));
      EXPECT_EQ(state["encrypted"], false);
      EXPECT_EQ(state["can_enable"], true);
      code_ = testing::encryption_setup_round::begin_and_confirm(*app, destination_).code;
      EXPECT_EQ(
          app->ok("backup_encryption_state", req({{"destination", destination_}}))["encrypted"],
          true);
    }
    back_up(*app);
    first_objects_ = place_.objects();

    rename_a_page(*app, "Harbour day");
    Json pages = app->ok("get_children", req({{"parent_id", root_}}));
    testing::drop_photo(*app, pages[7]["id"].get<std::string>(), testing::drawn_photo(files_, 99));
    Json canvases = app->ok("list_instances", req({{"page_id", pages[8]["id"]}}));
    ASSERT_FALSE(canvases.empty());
    EXPECT_EQ(app->ok("delete_instance", req({{"id", canvases[0]["id"]}})), nullptr);
    back_up(*app);
    second_objects_ = place_.objects();
    ASSERT_EQ(generations_.size(), 2u);
    EXPECT_NE(generations_[0].shown, generations_[1].shown);
    for (const auto& [word, found] : generations_[0].shown["search"].items()) {
      EXPECT_FALSE(found.empty()) << word;
    }

    // The blobs both generations hold count in each one's apparent size and
    // in neither one's reclaimable size: with two generations, what is not
    // reclaimable is the same shared set for both.
    Json listed = listing(*app);
    EXPECT_EQ(listed["encrypted"], place_.sealed());
    ASSERT_EQ(listed["generations"].size(), 2u) << listed.dump();
    std::vector<double> shared;
    for (const Json& g : listed["generations"]) {
      EXPECT_GT(g["reclaimable_size"].get<double>(), 0.0) << g.dump();
      shared.push_back(g["apparent_size"].get<double>() - g["reclaimable_size"].get<double>());
    }
    EXPECT_EQ(shared[0], shared[1]);
    EXPECT_GE(shared[0], double(kept_photo_bytes()));

    for (const Generation& g : generations_) {
      Json verified = app->call("verify_backup_generation", generation_req(g.id));
      EXPECT_GT(field(field(verified, "ok"), "entries_checked"), 0) << verified.dump();
    }
    if (place_.sealed()) {
      // The set-up's passphrase and the code its answer showed are gone from
      // this program once the keys are forgotten, from a core of it too;
      // typed again, the passphrase is remembered for the phases to come.
      forget(*app, true);
      place_.save_access_again(*app);
      EXPECT_EQ(unlock(*app, kFirst)["ok"]["remembered"], true);
    }
    end(app);
  }

  // The bytes of the distinct photos the edit left alone (all but the one
  // whose canvas went, and the one dropped after the first backup).
  std::uint64_t kept_photo_bytes() const {
    std::uint64_t bytes = 0;
    for (int n = 2; n < 20; ++n) {
      if (n != 8) bytes += fs::file_size(files_ / ("photo-" + std::to_string(n) + ".png"));
    }
    return bytes;
  }

  // --- 2 and 3: the keys lost, then the passphrase typed ---------------------

  void keys_lost_and_found() {
    auto app = start();
    testing::open_root(*app, trip_);
    back_up(*app);  // a new program opens the destination by itself
    forget(*app);
    place_.check_forgotten(*app, destination_);

    const std::size_t seen_failures = failures().size();
    Json wrong_once = unlock(*app, kWrongOnce);
    Json wrong_twice = unlock(*app, kWrongTwice);
    EXPECT_EQ(wrong_once["err"]["step"], "wrong_passphrase") << wrong_once.dump();
    EXPECT_EQ(wrong_twice["err"]["step"], "wrong_passphrase") << wrong_twice.dump();
    Json right = unlock(*app, kFirst);
    EXPECT_EQ(right["ok"]["remembered"], true) << right.dump();
    destination_id_ = text_of(field(field(right, "ok"), "destination_id"));
    back_up(*app);
    end(app);
    const std::string failed = "backup_key_unwrap_failed destination_id=" + destination_id_ +
                               " reason=wrong_passphrase consecutive_failures=";
    const std::vector<std::string> all = failures();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + std::ptrdiff_t(seen_failures), all.end()),
        (std::vector<std::string>{failed + "1 source=supplied", failed + "2 source=supplied"}));
  }

  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (std::string& event : testing::audit_events(home_.path(), "quillmark.bundle_lifecycle")) {
      if (event.starts_with("backup_key_unwrap_failed ")) out.push_back(std::move(event));
    }
    return out;
  }

  // --- 4: the recovery code --------------------------------------------------

  Json code_req(Json fields = Json::object()) const {
    fields.update({{"destination", destination_}, {"transcribed", code_}});
    return req(fields);
  }

  void recovered_with_code() {
    auto app = start();
    testing::open_root(*app, trip_);
    forget(*app);
    place_.save_access_again(*app);
    EXPECT_EQ(app->ok("check_backup_recovery_code", code_req())["result"], "matches");
    Json unlocked = app->ok("unlock_backup_with_code", code_req());
    EXPECT_EQ(unlocked["remembered"], false) << unlocked.dump();
    EXPECT_EQ(app->err("back_up_now", req({{"destination", destination_}}))["step"],
              "destination_locked");
    Json rotated =
        app->ok("rotate_backup_passphrase_with_code", code_req({{"new_passphrase", kSecond}}));
    EXPECT_EQ(rotated["destination_id"], destination_id_);
    // Typed passphrases are tried only when the keyring has none.
    forget(*app);
    place_.save_access_again(*app);
    EXPECT_EQ(unlock(*app, kFirst)["err"]["step"], "wrong_passphrase");
    EXPECT_EQ(unlock(*app, kSecond)["ok"]["remembered"], true);
    app->ok("rotate_backup_passphrase", req({{"destination", destination_},
                                             {"current_passphrase", kSecond},
                                             {"new_passphrase", kThird}}));
    EXPECT_EQ(app->ok("check_backup_recovery_code", code_req())["result"], "matches");
    back_up(*app);
    end(app);
    EXPECT_EQ(testing::encryption_setup_round::keyring_lookup(destination_id_), kThird);
  }

  // --- 5: every generation restored and compared -----------------------------

  void restored() {
    ASSERT_GE(generations_.size(), 2u);
    auto app = start();
    for (std::size_t n = 0; n < 2; ++n) {
      SCOPED_TRACE("generation " + std::to_string(n + 1));
      restore_and_compare(*app, generations_[n], "generation-" + std::to_string(n + 1));
    }
    end(app);
  }

  void restore_and_compare(Headless& app, const Generation& generation, std::string_view name) {
    const fs::path parent = restores_ / name;
    fs::create_directories(parent);
    Json reply = app.ok("restore_backup_generation", req({{"destination", destination_},
                                                          {"generation_id", generation.id},
                                                          {"into_parent_dir", parent.string()},
                                                          {"folder_name", "Trip"}}));
    const fs::path copy = parent / "Trip.quillmark";
    EXPECT_EQ(reply["restored_path"], copy.string());
    EXPECT_EQ(reply["encrypted"], place_.sealed());
    app.ok("open_notebook", req({{"path", copy.string()}}));
    EXPECT_EQ(seen(app), generation.shown);
    EXPECT_EQ(testing::sqlite3_text(copy / "notebook.db", "PRAGMA integrity_check"), "ok");
    if (place_.folder() && !place_.sealed()) check_entry_sums(copy, generation.id);
  }

  // Every entry file of the copy has the digest its manifest gives.
  void check_entry_sums(const fs::path& copy, const std::string& id) const {
    Json manifest =
        Json::parse(testing::read_text(*place_.folder() / "generations" / id / "manifest.json"));
    ASSERT_FALSE(manifest["entries"].empty());
    for (const Json& entry : manifest["entries"]) {
      const fs::path file = copy / entry["path"].get<std::string>();
      const auto run = testing::run_program({"sha256sum", file.string()});
      EXPECT_EQ(run.out.substr(0, 64), entry["sha256"].get<std::string>()) << file;
    }
  }

  // --- 6: restores the program refuses ---------------------------------------

  void restores_refused() {
    ASSERT_GE(generations_.size(), 2u);
    auto app = start();
    testing::open_root(*app, trip_);
    const std::string id = generations_[1].id;
    auto restore_into = [&](const fs::path& parent) {
      return app->call("restore_backup_generation", req({{"destination", destination_},
                                                         {"generation_id", id},
                                                         {"into_parent_dir", parent.string()},
                                                         {"folder_name", "Trip"}}));
    };
    EXPECT_EQ(restore_into(trip_ / "blobs")["err"]["step"], "restore_target_forbidden");

    const fs::path taken = restores_ / "taken";
    fs::create_directories(taken / "Trip.quillmark");
    testing::write_text(taken / "Trip.quillmark" / "notes.txt", "the user's own file");
    const auto before = testing::files_below(taken);
    EXPECT_EQ(restore_into(taken)["err"]["step"], "restore_target_not_empty");
    EXPECT_EQ(testing::files_below(taken), before);

    if (place_.folder()) {
      const std::string key = largest_new_object();
      const fs::path object = *place_.folder() / key;
      const std::string bytes = testing::read_text(object);
      std::string damaged = bytes;
      damaged[damaged.size() / 2] ^= 0x5a;
      testing::write_text(object, damaged);
      const fs::path parent = restores_ / "damaged";
      fs::create_directories(parent);
      EXPECT_TRUE(restore_into(parent).contains("err")) << key;
      EXPECT_TRUE(fs::is_empty(parent)) << key;
      testing::write_text(object, bytes);
    }
    end(app);
  }

  // The largest object the second backup wrote besides its manifest (its
  // snapshot, as it happens): the second generation needs it.
  std::string largest_new_object() const {
    std::pair<std::uint64_t, std::string> largest;
    for (const auto& [key, size] : second_objects_) {
      if (first_objects_.contains(key) || key.ends_with("manifest.json")) continue;
      largest = std::max(largest, std::pair(size, key));
    }
    return largest.second;
  }

  // --- 7: deleting generations and reclaiming --------------------------------

  Json delete_generation(Headless& app, const std::string& id) {
    return app.call("delete_backup_generation", generation_req(id));
  }

  void reclaimed() {
    ASSERT_GE(generations_.size(), 2u);
    auto app = start();
    testing::open_root(*app, trip_);
    // The oldest generation goes, and with it what only it used.
    const Objects before = place_.objects();
    Json deleted = delete_generation(*app, generations_[0].id);
    const Objects after = place_.objects();
    std::vector<std::string> gone;
    for (const auto& [key, size] : before) {
      if (!after.contains(key)) gone.push_back(key);
    }
    EXPECT_EQ(deleted["ok"]["reclaim_refused_stale_listing"], false) << deleted.dump();
    EXPECT_EQ(deleted["ok"]["objects_removed"], gone.size()) << deleted.dump();
    EXPECT_GE(gone.size(), 2u);
    for (const std::string& key : gone) EXPECT_TRUE(first_objects_.contains(key)) << key;
    for (const auto& [key, size] : after) EXPECT_TRUE(before.contains(key)) << key;

    // The second still verifies and restores whole.
    EXPECT_TRUE(
        app->call("verify_backup_generation", generation_req(generations_[1].id)).contains("ok"));
    restore_and_compare(*app, generations_[1], "after-reclaim");
    testing::open_root(*app, trip_);

    // Without the watermark the listing cannot be trusted: the manifest
    // goes, nothing else.
    rename_a_page(*app, "Ferry day");
    back_up(*app);
    const std::string ferry = generations_.back().id;
    place_.remove(std::string(ReclaimWatermark::kObjectKey));
    EXPECT_EQ(delete_generation(*app, generations_[1].id)["ok"],
              (Json{{"objects_removed", 1},
                    {"bytes_reclaimed", 0.0},
                    {"objects_unmeasured", 0},
                    {"reclaim_refused_stale_listing", true}}));

    // The user vouches for the listing; after the next backup deletions
    // reclaim again.
    EXPECT_TRUE(app->call("reconcile_reclaim_mark",
                          req({{"destination", destination_}, {"listing_asserted_complete", true}}))
                    .contains("ok"));
    rename_a_page(*app, "Island day");
    back_up(*app);
    const Objects standing = place_.objects();
    Json again = delete_generation(*app, ferry);
    EXPECT_EQ(again["ok"]["reclaim_refused_stale_listing"], false) << again.dump();
    EXPECT_GE(field(field(again, "ok"), "objects_removed"), 2) << again.dump();
    EXPECT_EQ(again["ok"]["objects_removed"], standing.size() - place_.objects().size());
    // Every generation but the newest can go; the newest is the notebook's last.
    for (std::size_t n = 2; n + 1 < generations_.size(); ++n) {
      if (generations_[n].id != ferry) {
        EXPECT_TRUE(delete_generation(*app, generations_[n].id).contains("ok"));
      }
    }
    EXPECT_EQ(delete_generation(*app, generations_.back().id)["err"]["step"], "last_generation");
    end(app);
  }

  // --- 8 and 9: staleness and rollback copies (the plain folder) -------------

  void staleness() {
    auto app = start();
    testing::open_root(*app, trip_);
    back_up(*app);
    Json path = {{"destinationPath", place_.folder()->string()}};
    Json fresh = app->ok("backup_staleness", path);
    EXPECT_EQ(fresh["state"], "up_to_date") << fresh.dump();
    // Changes are dated in whole seconds: an edit counts once it is later
    // than the backup's second.
    const Json backed_up = field(fresh, "last_backup_at");
    const double backed_up_at = backed_up.is_number() ? backed_up.get<double>() : 0.0;
    while (double(std::time(nullptr)) <= backed_up_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    rename_a_page(*app, "Last day");
    Json stale = app->ok("backup_staleness", path);
    EXPECT_EQ(stale["state"], "stale") << stale.dump();
    EXPECT_EQ(stale["oldest_unbacked_change_days"], 0);
    EXPECT_EQ(stale["signal"], false);
    end(app);
  }

  void rollback_copies() {
    const fs::path older = restores_ / "Older.quillmark";
    fs::create_directories(older);
    ASSERT_TRUE(bundle::write_manifest(older, bundle::new_manifest(migrations::kLatestVersion))
                    .has_value());
    testing::open_notebook_at(older, 12);
    auto app = start();
    app->ok("open_notebook", req({{"path", older.string()}}));
    const fs::path copy = older / "notebook.db.bak-v12";
    ASSERT_TRUE(fs::exists(copy));
    const double size = double(fs::file_size(copy));
    Json files = app->ok("list_rollback_files")["files"];
    ASSERT_EQ(files.size(), 1u) << files.dump();
    EXPECT_EQ(files[0]["version"], 12.0);
    EXPECT_EQ(files[0]["size_bytes"], size);
    EXPECT_EQ(app->ok("erase_rollback_file", req({{"version", 12}}))["bytes_freed"], size);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(app->ok("list_rollback_files")["files"].empty());
    end(app);
  }

  // --- 10: the secrets stayed where they belong ------------------------------

  void scanned() {
    if (place_.sealed()) {
      auto app = start();
      forget(*app);
      end(app);
    }
    std::vector<std::string> ours;
    for (std::string& user : testing::encryption_setup_round::keyring_users()) {
      if (!std::ranges::binary_search(keyring_before_, user)) ours.push_back(std::move(user));
    }
    EXPECT_EQ(ours, place_.kept_keyring_users());
    testing::SecretScan scan;
    if (place_.sealed()) {
      testing::encryption_setup_round::add_round_secrets(scan, code_);
      for (std::string_view passphrase : {kWrongOnce, kWrongTwice, kSecond, kThird}) {
        scan.add(passphrase);
      }
    }
    place_.add_secrets(scan);
    scan.check_text("answers", said_);
    scan.check_text("standard error", errors_);
    scan.check_tree(home_.path());
    place_.scan_stored(scan);
  }

  JourneyPlace& place_;
  testing::TempDir home_;
  testing::TempDir dir_;
  const fs::path base_ = fs::canonical(dir_.path());
  const fs::path trip_ = base_ / "Trip.quillmark";
  const fs::path files_ = base_ / "files";
  const fs::path restores_ = base_ / "restores";
  std::string root_;
  Json destination_;
  std::string destination_id_;
  std::string code_;
  std::vector<Generation> generations_;
  Objects first_objects_;
  Objects second_objects_;
  std::vector<std::string> keyring_before_ = testing::encryption_setup_round::keyring_users();
  std::string said_;
  std::string errors_;
};

// A row of the journey's table: a kind of destination and how to make one.
struct Kind {
  std::string name;
  std::function<std::unique_ptr<JourneyPlace>()> make;
};
inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }

// The journey, one instance per kind (the rows are instantiated beside the
// places they make).
class BackupJourney : public ::testing::TestWithParam<Kind> {};

}  // namespace qm::desktop::backup_journey
