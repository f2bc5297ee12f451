// `delete_backup_generation` stopped at its named moments (the test hooks'
// pause points, platform/pause_point.h) at a folder destination whose
// generations the test wrote the way runs leave them:
//   - held once its manifest is gone while the watermark is made unreadable,
//     the answer says the lowering stopped and the reclaim with it; the next
//     program's lease there finishes the delete's record, and says so on the
//     audit trail;
//   - stopped once its record would be written, where this computer has an
//     identity and where it has none (the machine identities hidden in a
//     mount namespace of the program's own): a record only in the first;
//   - held where a lowering of the watermark has loaded it and is about to
//     write (the delete's own, the finish of a stopped delete's record, a
//     rebuild) while another run reserves an ordinal: the reservation stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/engine/delete_records.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/transport/folder_transport.h"
#include "testing/backup/backup_folder_case.h"
#include "testing/process/headless.h"
#include "testing/process/inner_run.h"
#include "testing/test_support.h"
#include "testing/work_folder.h"

namespace qm::desktop::backup_delete_hooks_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

constexpr std::string_view kManifestDeleted = "generation_delete.manifest_deleted";
constexpr std::string_view kRecorded = "generation_delete.recorded";

// A folder holding generations 1 to 3 of one notebook, ordinals 1 to 3, and
// the watermark {1, 3, 3, 3}.
class BackupDeleteHooksTest : public testing::BackupFolderCase {
 protected:
  BackupDeleteHooksTest() {
    for (int n = 1; n <= 3; ++n) write(n, "notebook-a", n);
    put_watermark(3, 3, 3);
  }

  Json delete_req(int n) const { return BackupFolderCase::delete_req(testing::generation_id(n)); }
  // The deletes' records in the program's work folder.
  std::size_t records() const {
    return std::ranges::count_if(testing::work_entries(data_.path() / "cache"), [](auto& name) {
      return name.starts_with(delete_records::kRecordPrefix);
    });
  }
  // Deletes generation `n` in a program of its own whose lowering stops (the
  // watermark unreadable once the manifest is gone), which keeps its record
  // for the next program's lease; the watermark is put back as it was.
  void leave_a_record(int n) {
    const ReclaimWatermark was = watermark().value();
    {
      Headless app(data_.path(), Headless::Hooks{"wait=" + std::string(kManifestDeleted)});
      const int deleting = app.send("delete_backup_generation", delete_req(n));
      ASSERT_TRUE(app.await_stderr("waiting at " + std::string(kManifestDeleted)));
      testing::write_text(folder_ / ReclaimWatermark::kObjectKey, "{ not a watermark");
      app.event({{"event", "test_release"}});
      EXPECT_TRUE(app.answer(deleting).contains("err"));
      EXPECT_EQ(app.finish(), 0);
    }
    ASSERT_EQ(records(), 1u);
    put_watermark(was.highest_reserved, was.highest_committed, was.live_committed);
  }
  // The command's events and the finishes of records, as "op fields".
  std::vector<std::string> delete_events() const {
    std::vector<std::string> events =
        testing::audit_events(data_.path(), "quillmark.bundle_lifecycle");
    std::erase_if(events,
                  [](const std::string& e) { return !e.starts_with("backup_generation_delete"); });
    return events;
  }
};

TEST_F(BackupDeleteHooksTest, AStoppedLoweringIsNamedAndTheNextProgramsLeaseFinishesIt) {
  {
    Headless app(data_.path(), Headless::Hooks{"wait=" + std::string(kManifestDeleted)});
    const int deleting = app.send("delete_backup_generation", delete_req(2));
    ASSERT_TRUE(app.await_stderr("waiting at " + std::string(kManifestDeleted)));
    testing::write_text(folder_ / ReclaimWatermark::kObjectKey, "{ not a watermark");
    app.event({{"event", "test_release"}});
    const Json answer = app.answer(deleting);
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_EQ(answer["err"]["step"], "write");
    const std::string said = answer["err"]["message"];
    EXPECT_TRUE(said.starts_with("backup generation '" + testing::generation_id(2) +
                                 "' was deleted, but lowering the reclaim watermark stopped, and "
                                 "with it reclaiming the objects only it used: the backup reclaim "
                                 "watermark cannot be read: "))
        << said;
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(records(), 1u) << "kept for a lease once the program is gone";

  // The watermark readable again as it was, the next program's delete
  // first finishes the stopped one, on the trail, then does its own.
  put_watermark(3, 3, 3);
  Headless app(data_.path());
  const Json deleted = app.ok("delete_backup_generation", delete_req(3));
  EXPECT_EQ(deleted["reclaim_refused_stale_listing"], false) << deleted.dump();
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(watermark(), (ReclaimWatermark{1, 3, 1, 1}));
  const std::vector<std::string> events = delete_events();
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_TRUE(events[0].starts_with("backup_generation_delete_failed ")) << events[0];
  EXPECT_EQ(events[1], "backup_generation_delete_finished destination_id=" + destination_id() +
                           " generation_id=" + testing::generation_id(2) +
                           " before_highest_committed=3 before_live_committed=3"
                           " after_highest_committed=3 after_live_committed=2");
  EXPECT_TRUE(events[2].starts_with("backup_generation_deleted ")) << events[2];
}

// Where this computer has no identity, a record could never be told for its
// own, so none is written: a kill then leaves the watermark above.
TEST_F(BackupDeleteHooksTest, NoRecordIsWrittenWhereThisComputerHasNoIdentity) {
  if (!testing::on_path("unshare")) GTEST_SKIP() << "unshare is not installed";
  {
    testing::ChildProcess probe({"unshare", "-rm", "true"}, {});
    if (probe.wait() != 0) GTEST_SKIP() << "no user and mount namespace here";
  }
  // The identity the program would keep for itself, made unreadable too.
  const fs::path kept = data_.path() / "com.kestrelia.quillmark" / "quillmark" / "machine-id";
  fs::create_directories(kept.parent_path());
  testing::write_text(kept, "");
  const std::vector<std::string> hidden = {
      "unshare",
      "-rm",
      "sh",
      "-c",
      "for f in /etc/machine-id /var/lib/dbus/machine-id '" + kept.string() +
          "'; do if [ -e \"$f\" ]; then mount --bind /dev/null \"$f\" || exit 1; fi; done; "
          "exec \"$@\"",
      "sh"};
  struct Case {
    std::string name;
    std::vector<std::string> launcher;
    std::size_t records;
  };
  const Case cases[] = {
      {"with an identity", {"env"}, 1},
      {"without one", hidden, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the case before left: its record, and the lease of its process.
    fs::remove_all(testing::work_folder_in(data_.path() / "cache"));
    fs::remove(folder_ / ".lease");
    Headless app(data_.path(), c.launcher, Headless::Hooks{"pause=" + std::string(kRecorded)});
    app.send("delete_backup_generation", delete_req(2));
    ASSERT_TRUE(app.await_stderr("paused at " + std::string(kRecorded)));
    EXPECT_EQ(records(), c.records);
  }  // killed there
}

// A run reserves its ordinal before it takes the lease, so another
// program's or computer's run can reserve while a lowering holds the lease.
// Each lowering in turn is held once it has loaded the watermark, a run
// reserves there, and the lowering's write keeps that reservation: an
// ordinal written over would be handed out again.
TEST_F(BackupDeleteHooksTest, AReservationMadeWhileALoweringLooksIsKept) {
  struct Step {
    std::string name;
    int stopped = 0;  // a generation whose delete stopped before, leaving its record
    std::string command;
    Json request;
    std::uint64_t committed;  // the highest committed and the live count after
    std::uint64_t live;
  };
  const std::vector<Step> steps = {
      {"the delete's own lowering", 0, "delete_backup_generation", delete_req(2), 3, 2},
      {"a rebuild", 0, "reconcile_reclaim_mark", reconcile_req(true), 3, 2},
      {"a stopped delete's record finished at the next lease", 3, "reconcile_reclaim_mark",
       reconcile_req(true), 1, 1},
  };
  const std::string point(reclaim_mark::kLoweringLoadedPoint);
  FolderTransport another_run(folder_, "another-run");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.stopped != 0) leave_a_record(step.stopped);
    Headless app(data_.path(), Headless::Hooks{"wait=" + point});
    const int lowering = app.send(step.command, step.request);
    ASSERT_TRUE(app.await_stderr("waiting at " + point));
    const auto reserved = reclaim_mark::reserve(another_run);
    ASSERT_TRUE(reserved) << reserved.error().debug();
    app.event({{"event", "test_release"}});
    const Json answer = app.answer(lowering);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(app.finish(), 0);
    EXPECT_EQ(watermark(), (ReclaimWatermark{1, *reserved, step.committed, step.live}));
    EXPECT_EQ(records(), 0u);
  }
}

}  // namespace qm::desktop::backup_delete_hooks_test
