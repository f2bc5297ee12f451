// A generation delete killed: the engine driver deletes a manifest, lowers
// the watermark and reclaims the orphans at a folder that also holds the
// user's files, and is stopped with SIGKILL.
//
// At random moments, again and again: whenever it stops, every generation
// still listed verifies, nothing outside the backups' layout changed, the
// watermark is never below what the listing shows, this computer's next
// lease there leaves it letting a later reclaim go on, and a second delete
// of the same generation removes every orphan left. The moments come from a
// seed printed at the start (QM_KILL_SEED replays one); QM_KILL_ROUNDS
// sets the number of rounds (25 unless set).
//
// At the delete's named moments, its record written and its manifest
// deleted, followed by a backup run from this computer: the run is not
// refused, and the deleted generation's own objects go with its reclaim.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/engine/delete_records.h"
#include "backup/engine/reclaim.h"
#include "backup/engine/verify.h"
#include "backup/format/envelope_transport.h"
#include "platform/work_folder.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/kill_rounds.h"
#include "testing/process/program.h"
#include "testing/work_folder.h"

namespace qm::reclaim::reclaim_kill_test {

namespace fs = std::filesystem;
using Fixture = testing::EngineCase<testing::ScriptedDestination<testing::FolderDestination>>;

class ReclaimKill : public Fixture {
 protected:
  // The files outside the backups' layout (the control objects aside: the
  // delete lowers the watermark; and the folder's put spools, which a kill
  // during the lowering leaves behind).
  static std::map<std::string, std::string> untouchable(const fs::path& folder) {
    auto files = testing::files_below(folder);
    std::erase_if(files, [](const auto& file) {
      return in_backup_layout(file.first) || backup::is_cleartext_key(file.first) ||
             fs::path(file.first).filename().string().starts_with(filesystem::kObjectTempPrefix);
    });
    return files;
  }
  // The layout's objects that no manifest names any more.
  static std::vector<std::string> orphans(const fs::path& folder) {
    FolderTransport transport(folder, "destination-id");
    auto live = collect_live_keys(transport, std::nullopt, ObjectNaming::plain());
    EXPECT_TRUE(live) << live.error().debug();
    std::vector<std::string> found;
    for (const auto& [path, bytes] : testing::files_below(folder)) {
      if (live && is_orphan(path, *live)) found.push_back(path);
    }
    return found;
  }
  // What the listing shows, counted as the watermark counts.
  static GenerationObservation observed(FolderTransport& transport) {
    auto listed = generations::summarise(transport);
    EXPECT_TRUE(listed) << listed.error().debug();
    if (!listed) return {};
    auto seen = reclaim_mark::observe_generations(transport, *listed);
    EXPECT_TRUE(seen) << seen.error().debug();
    return seen.value_or(GenerationObservation{});
  }
  // The work folder's entries that are not deletes' records.
  std::vector<std::string> work_leftovers() const {
    auto names = testing::work_entries(own() / "cache");
    std::erase_if(names, [](const std::string& name) {
      return name.starts_with(delete_records::kRecordPrefix);
    });
    return names;
  }
  // Every generation the folder lists verifies; answers how many there are.
  static std::size_t verify_listed(const fs::path& folder) {
    FolderTransport transport(folder, "destination-id");
    auto listed = generations::summarise(transport);
    EXPECT_TRUE(listed) << listed.error().debug();
    if (!listed) return 0;
    for (const auto& generation : *listed) {
      auto verified = verify::verify_generation(transport, generation.id, ObjectNaming::plain());
      EXPECT_TRUE(verified) << generation.id.value_or("legacy") << ": "
                            << verified.error().display();
    }
    return listed->size();
  }
};

TEST_F(ReclaimKill, AKilledGenerationDeleteLosesNoLiveObjectAndNothingOutside) {
  const fs::path original = own() / "original";
  {
    auto destination = fresh();
    for (int n = 1; n <= 3; ++n) {
      write(*destination, testing::generation_id(n), "notebook-id",
            [n](destination::BackupManifest& m) { m.ordinal = static_cast<std::uint64_t>(n); });
    }
    auto& folder = destination->plain();
    ASSERT_TRUE(reclaim_mark::store(folder, ReclaimWatermark{1, 3, 3, 3}));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(testing::put_object(
          folder,
          ObjectKey::parse("blobs/o" + std::to_string(i % 7) + "/orphan-" + std::to_string(i)),
          std::string(2'000, 'o')));
    }
    const fs::path root = folder.root();
    fs::create_directories(root / "notes");
    testing::write_text(root / "notes" / "todo.txt", "milk");
    fs::create_directories(root / "Work.quillmark" / "blobs" / "ab");
    testing::write_text(root / "Work.quillmark" / "blobs" / "ab" / "abcdef", "a user's blob");
    testing::write_text(root / "Work.quillmark" / "notebook.db", "a user's notebook");
    fs::copy(root, original, fs::copy_options::recursive);
  }
  const auto untouched = untouchable(original);
  const fs::path store = own() / "store";
  const auto fresh_store = [&] {
    fs::remove_all(store);
    fs::copy(original, store, fs::copy_options::recursive);
  };
  const std::vector<std::string> argv = {QM_ENGINE_DRIVER, "delete-generation", store.string(),
                                         testing::generation_id(2)};

  // One whole delete: how long the kills are spread over, and its result.
  fresh_store();
  const auto started = std::chrono::steady_clock::now();
  {
    testing::ChildProcess whole(argv, {});
    ASSERT_EQ(whole.wait(), 0) << whole.stderr_text();
  }
  const auto whole_run = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(orphans(store), std::vector<std::string>{});
  EXPECT_EQ(verify_listed(store), 2u);

  const unsigned seed = testing::kill_seed();
  std::cout << "reclaim kill seed " << seed << " (QM_KILL_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count());
  const char* rounds_given = std::getenv("QM_KILL_ROUNDS");
  const int rounds = rounds_given ? std::max(1, std::atoi(rounds_given)) : 25;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fresh_store();
    {
      testing::ChildProcess child(argv, {});
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }  // killed with SIGKILL here, unless it had finished
    const std::size_t listed = verify_listed(store);
    EXPECT_TRUE(listed == 2u || listed == 3u) << listed;
    ASSERT_EQ(untouchable(store), untouched) << "something outside the layout changed";
    {
      // Whatever the kill left, the watermark is never below the listing;
      // above it at most, until this computer's next lease there finishes
      // the killed delete's record, after which a run's reclaim goes on.
      FolderTransport transport(store, "destination-id");
      auto mark = reclaim_mark::load(transport);
      ASSERT_TRUE(mark && *mark) << "the watermark is there and reads";
      const GenerationObservation seen = observed(transport);
      EXPECT_GE((*mark)->highest_committed, seen.observed_highest);
      EXPECT_GE((*mark)->live_committed, seen.observed_count);
      sweep_stale_work();  // as the program's start-up does
      EXPECT_EQ(work_leftovers(), std::vector<std::string>{});
      delete_records::finish_interrupted(transport);
      auto complete = check_listing_complete(transport);
      EXPECT_TRUE(complete) << complete.error().display();
    }

    testing::ChildProcess again(argv, {});
    const auto said = again.read_line();
    ASSERT_EQ(again.wait(), 0) << again.stderr_text();
    EXPECT_TRUE(said && said->starts_with("removed ")) << said.value_or("nothing");
    EXPECT_EQ(orphans(store), std::vector<std::string>{});
    EXPECT_EQ(verify_listed(store), 2u);
    ASSERT_EQ(untouchable(store), untouched);
    EXPECT_EQ(testing::work_entries(own() / "cache"), std::vector<std::string>{});
  }
}

// A notebook backed up three times, then the middle generation's delete
// stopped at one of its named moments and killed there, then a backup run.
class ReclaimKillAtAMoment
    : public testing::BackupRunCase<testing::ScriptedDestination<testing::FolderDestination>> {
 protected:
  // Runs a backup and answers its outcome.
  BackupRunOutcome back_up(testing::ScriptedDestination<testing::FolderDestination>& destination) {
    auto outcome = run(destination);
    if (!outcome) throw std::runtime_error(outcome.error().debug());
    return std::move(*outcome);
  }
  // The driver's delete of `generation` at `folder`, stopped at `point` and
  // killed there; false when it never got there.
  static bool kill_at(std::string_view point, const fs::path& folder,
                      const std::string& generation) {
    testing::ChildProcess child(
        {QM_ENGINE_DRIVER, "delete-generation", folder.string(), generation},
        {{"QM_ENGINE_DRIVER_PAUSE", std::string(point)}});
    const std::string paused = "paused at " + std::string(point);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child.stderr_text().find(paused) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "never paused at " << point << ": " << child.stderr_text();
        return false;
      }
      (void)child.read_line(100);
    }
    return true;  // the child goes here: SIGKILL
  }
  // The stored names that carry `generation`'s id.
  static std::vector<std::string> keys_of(FolderTransport& folder, const std::string& generation) {
    std::vector<std::string> keys;
    auto listed = folder.list("");
    EXPECT_TRUE(listed) << listed.error().debug();
    if (!listed) return keys;
    for (const ObjectMeta& meta : *listed) {
      if (meta.key.find(generation) != std::string::npos) keys.push_back(meta.key);
    }
    return keys;
  }
  std::vector<std::string> records() const {
    auto names = testing::work_entries(own() / "cache");
    std::erase_if(names, [](const std::string& name) {
      return !name.starts_with(delete_records::kRecordPrefix);
    });
    return names;
  }
};

TEST_F(ReclaimKillAtAMoment, TheNextBackupFinishesTheKilledDeleteAndReclaimsWhatItLeft) {
  struct Case {
    std::string_view point;
    bool manifest_gone;
    ReclaimWatermark after_run;
  };
  const Case cases[] = {
      {reclaim::kDeleteRecordedPoint, false, {1, 4, 4, 4}},
      {reclaim::kManifestDeletedPoint, true, {1, 4, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    auto destination = fresh();
    std::vector<std::string> ids;
    for (int n = 0; n < 3; ++n) ids.push_back(*back_up(*destination).generation_id);
    FolderTransport& folder = destination->plain();
    const std::string doomed = ids[1];
    const std::vector<std::string> own_objects = keys_of(folder, doomed);
    ASSERT_FALSE(own_objects.empty());

    ASSERT_TRUE(kill_at(c.point, folder.root(), doomed));
    // What the kill left: the manifest gone or not, the watermark where it
    // was (never below the listing), and the delete's record.
    auto manifest = folder.head(*destination::manifest_object_key(doomed));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(!manifest->has_value(), c.manifest_gone);
    EXPECT_EQ(reclaim_mark::load(folder).value(), (ReclaimWatermark{1, 3, 3, 3}));
    EXPECT_EQ(records().size(), 1u);

    const BackupRunOutcome outcome = back_up(*destination);
    EXPECT_FALSE(outcome.reclaim_refused_stale_listing);
    EXPECT_FALSE(outcome.reclaim_skipped_concurrent);
    EXPECT_EQ(reclaim_mark::load(folder).value(), c.after_run);
    EXPECT_EQ(records(), std::vector<std::string>{});
    if (c.manifest_gone) {
      EXPECT_EQ(keys_of(folder, doomed), std::vector<std::string>{})
          << "the deleted generation's own objects are reclaimed";
    } else {
      EXPECT_EQ(keys_of(folder, doomed), own_objects);
      auto verified = verify::verify_generation(folder, doomed, ObjectNaming::plain());
      EXPECT_TRUE(verified) << verified.error().display();
    }
  }
}

}  // namespace qm::reclaim::reclaim_kill_test
