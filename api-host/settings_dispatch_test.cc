/*
 * Runs the settings commands on files in temporary folders and reads the results back with the
 * file types' own load. It covers history updates from many threads with a full replacement among
 * them, how the request's fields are read, saving through the registry with its audit events, and
 * a missing application data folder. Each test builds the folders, registry and requests it needs,
 * so they can run in any order.
 */
#include "api-host/settings_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/arguments.h"
#include "testing/test_support.h"

namespace qm::settings_dispatch {
namespace {

namespace fs = std::filesystem;

// The pairs recorded in the stored history.
std::set<std::string> recorded_pairs(const fs::path& app_data) {
  // A set, so a pair stored twice counts once.
  std::set<std::string> out;
  const auto loaded = AppSettings::load(app_data);
  // An ASSERT cannot be used in a function that returns a value, hence the EXPECT followed by an
  // early return.
  EXPECT_TRUE(loaded);
  if (!loaded) return out;
  for (const auto& e : loaded->backup_history) out.insert(e.notebook_id + "/" + e.destination_id);
  return out;
}

// Backups recorded at the same time from many threads, as the backup
// commands record them: none is lost, and a `set_app_settings` that lands
// among them is never put back to the preferences a recording loaded before
// it.
TEST(SettingsDispatch, RecordingsAndNewPreferencesAtTheSameMomentAllSurvive) {
  testing::TempDir data;
  const AppDataFolder app{data.path()};
  constexpr int kThreads = 8;
  constexpr int kPerThread = 6;  // 48 pairs: under the history's bound

  std::mutex seen_mu;
  std::set<std::string> after_new_preferences;  // pairs whose load saw them
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives them through the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string notebook = "n" + std::to_string(t);
        const std::string destination = "d" + std::to_string(i);
        const auto saved = AppSettings::update(data.path(), [&](AppSettings& s) {
          // The callback gets the settings as update has just loaded them, so "light" here means
          // this recording came after set_app_settings, and its pair must survive.
          if (s.theme == "light") {
            std::lock_guard lock(seen_mu);
            after_new_preferences.insert(notebook + "/" + destination);
          }
          return s.upsert_backup_history(notebook, destination, 1700000000 + i);
        });
        EXPECT_TRUE(saved && *saved);
        // The atomic increment hands each value to one thread, so exactly one of them sees 8 * 6 /
        // 2 = 24 and sends the new preferences. The other threads keep recording meanwhile.
        if (++recorded == kThreads * kPerThread / 2) {
          SetAppSettingsRequest req;
          // The request's history is left empty, and a set replaces the whole file, so the pairs
          // recorded before it disappear. At least 24 are gone by then.
          req.settings.theme = "light";
          EXPECT_TRUE(set_app_settings(req, app));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto loaded = AppSettings::load(data.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->theme, "light") << "the new preferences were put back";
  const std::set<std::string> stored = recorded_pairs(data.path());
  // With every such pair stored and the sizes equal below, the two sets are the same. No fixed
  // number is compared, since how many recordings land before the set varies from run to run.
  for (const auto& pair : after_new_preferences) {
    EXPECT_TRUE(stored.contains(pair)) << pair << " was recorded after the new preferences";
  }
  EXPECT_EQ(stored.size(), after_new_preferences.size())
      << "the new preferences replaced the history recorded before them";

  // Without a set among them, every recording stays.
  testing::TempDir other;
  // The threads must be joined before this: destroying a joinable std::thread ends the program.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        (void)AppSettings::update(other.path(), [&](AppSettings& s) {
          // Thread and step numbers make every pair different, so all 48 must be found afterwards.
          return s.upsert_backup_history("n" + std::to_string(t), "d" + std::to_string(i), 1.0);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recorded_pairs(other.path()).size(), std::size_t{kThreads * kPerThread});
}

// The set command reads the link highlight mode leniently; the other fields
// as strictly as the file does.
TEST(SettingsDispatch, TheSetCommandReadsTheLinkHighlightModeLeniently) {
  // The mode is accepted as a word or as an object with that key and a null value. A wrong
  // payload, other letter case, another type, null or no key at all falls back to persistent
  // instead of failing the request.
  const struct {
    std::string mode;  // the JSON value, or "" for no key
    LinkHighlightMode read;
  } cases[] = {
      {R"("hover")", LinkHighlightMode::hover},
      {R"({"hover":null})", LinkHighlightMode::hover},
      {R"({"hover":1})", LinkHighlightMode::persistent},
      {R"("HOVER")", LinkHighlightMode::persistent},
      {"5", LinkHighlightMode::persistent},
      {"null", LinkHighlightMode::persistent},
      {"", LinkHighlightMode::persistent},
  };
  for (const auto& c : cases) {
    // An empty mode leaves the key out altogether, which is a different case from sending null.
    const std::string settings = R"({"h1_default_enabled":false,"page_layout_mode":"reflow")" +
                                 (c.mode.empty() ? "" : R"(,"link_highlight_mode":)" + c.mode) +
                                 "}";
    auto body =
        records::CallBody::parse(R"({"req":{"bundle_root":"/b","settings":)" + settings + "}}");
    ASSERT_TRUE(body);
    const auto req =
        records::extract_argument<SetBundleSettingsRequest>("set_bundle_settings", "req", *body);
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->settings.link_highlight_mode, c.read) << c.mode;
    EXPECT_FALSE(req->settings.h1_default_enabled);
  }
  // One capital letter is enough for page_layout_mode to be refused, while "HOVER" above was
  // quietly replaced.
  auto body = records::CallBody::parse(
      R"({"req":{"bundle_root":"/b","settings":{"h1_default_enabled":true,"page_layout_mode":"Fixed_width"}}})");
  ASSERT_TRUE(body);
  EXPECT_EQ(records::extract_argument<SetBundleSettingsRequest>("set_bundle_settings", "req", *body)
                .error(),
            "invalid args `req` for command `set_bundle_settings`: unknown variant `Fixed_width`, "
            "expected `reflow` or `fixed_width`");
}

// A notebook's settings are saved through its registered root alone, open
// or not (the registry is all the command asks), unless the open of that
// root found the notebook read-only.
TEST(SettingsDispatch, BundleSettingsAreSavedUnlessTheOpenFoundTheNotebookReadOnly) {
  // `audit` lists every event expected from the call, so a refusal must not tell a save as well.
  const struct {
    bool read_only;
    std::string reply;  // empty: saved
    std::vector<std::string> audit;
  } cases[] = {
      {false, "", {"settings_changed_bundle scope=bundle schema_version=1"}},
      {true,
       "notebook is open read-only",
       {"bundle_root_not_registered scope=bundle_settings reason=read_only"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // The canonical path is both registered and sent, so the lookup does not depend on how a
    // symbolic link in the temporary folder's path is resolved.
    const fs::path root = fs::canonical(dir.path());
    ValidatedBundleRegistry registry;
    registry.replace_with(root, {.read_only = c.read_only});
    SetBundleSettingsRequest req;
    req.bundle_root = root.string();
    // fixed_width differs from the default, so the stored value shows whether the save took place.
    req.settings.page_layout_mode = PageLayoutMode::fixed_width;
    testing::LogCapture log;
    const auto saved = set_bundle_settings(registry, req);
    EXPECT_EQ(saved ? "" : saved.error(), c.reply) << c.read_only;
    std::vector<std::string> audit;
    for (const std::string& line : log.lines_with(" quillmark.")) {
      audit.push_back(testing::audit_event(line));
    }
    EXPECT_EQ(audit, c.audit) << c.read_only;
    // For the refused case no file exists and load answers the defaults, which is why reflow is
    // expected there.
    const auto stored = BundleSettings::load(root);
    ASSERT_TRUE(stored) << c.read_only;
    EXPECT_EQ(stored->page_layout_mode,
              c.read_only ? PageLayoutMode::reflow : PageLayoutMode::fixed_width);
    // The folder starts empty, so a settings file here can only come from this call; the refusal
    // must come before any write.
    EXPECT_EQ(fs::exists(root / ".settings"), !c.read_only);
  }
}

// Both commands look for the folder first, so the set gives up before measuring the request or
// touching a file.
TEST(SettingsDispatch, WithoutAnApplicationDataFolderThePathIsUnknown) {
  const AppDataFolder none{};
  EXPECT_EQ(get_app_settings(none).error(), "unknown path");
  EXPECT_EQ(set_app_settings(SetAppSettingsRequest{}, none).error(), "unknown path");
}

}  // namespace
}  // namespace qm::settings_dispatch
