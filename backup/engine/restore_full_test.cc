// The restore at a folder destination whose drive is too full for its
// lease, on a 16 MiB file system of the test's own with no reserve
// (skipped where none can be mounted): it reads on without the lease and
// says so, still checks every object as it fetches it, and is still kept
// out by another run's live lease.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/engine/restore_run.h"
#include "backup/format/lease.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_transport.h"
#include "platform/clock.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/scripted_transport.h"
#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::backup::restore_full_test {

namespace fs = std::filesystem;
using Written = testing::ScriptedDestination<testing::FolderDestination>;

class RestoreAtAFullDrive : public testing::EngineCase<Written> {
 protected:
  // Generation 1 copied into "backups" on `drive`; answers that folder.
  fs::path with_a_generation(const testing::SmallFilesystem& drive) {
    auto written = fresh();
    manifest_ = write(*written, id_);
    const fs::path folder = drive.root() / "backups";
    fs::copy(written->destination().dir.path(), folder, fs::copy_options::recursive);
    snapshot_key_ = snapshot_key(*written, id_, manifest_.snapshot.sha256).text();
    return folder;
  }

  std::vector<std::string> events() const {
    return testing::leveled_events(log_, "quillmark.bundle_lifecycle");
  }

  destination::GenerationId id_ = testing::generation_id(1);
  destination::BackupManifest manifest_;
  std::string snapshot_key_;
  fs::path target_ = own() / "Restored.quillmark";
  testing::LogCapture log_;
};

TEST_F(RestoreAtAFullDrive, ReadsOnWithoutItsLeaseAndSaysSo) {
  auto drive = testing::mount_small_filesystem(16 << 20);
  if (!drive) GTEST_SKIP() << drive.error();
  const fs::path folder = with_a_generation(*drive);
  FolderTransport transport(folder, "destination-id");
  ASSERT_TRUE(drive->fill());

  auto restored = restore::run_restore(transport, id_, target_);
  ASSERT_TRUE(restored) << restored.error().error.display();
  EXPECT_EQ(restored->entries.size(), manifest_.entries.size());
  EXPECT_TRUE(fs::exists(target_ / "notebook.db"));
  EXPECT_FALSE(fs::exists(folder / Lease::kObjectKey));
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "INFO restore_started destination_id=destination-id generation_id=" + *id_,
                "INFO restore_succeeded destination_id=destination-id generation_id=" + *id_ +
                    " notebook_id=notebook-id entries=4 streamed=true",
                "WARN restore_without_lease destination_id=destination-id generation_id=" + *id_ +
                    " reason=\"backup destination is unavailable: no storage space (os error "
                    "28)\""}));
}

// Without a lease a delete may take an object away while the restore runs:
// the object's fetch fails as it would under the lease, and no folder is
// left behind, whole or in part.
TEST_F(RestoreAtAFullDrive, AnObjectRemovedMeanwhileEndsItWithNoFolder) {
  auto drive = testing::mount_small_filesystem(16 << 20);
  if (!drive) GTEST_SKIP() << drive.error();
  const fs::path folder = with_a_generation(*drive);
  FolderTransport transport(folder, "destination-id");
  ASSERT_TRUE(drive->fill());
  const std::vector<std::string> before = testing::names_in(own());

  auto restored = restore::run_restore(transport, id_, target_, [&](restore::RestoreStep step) {
    if (step == restore::RestoreStep::fetch) fs::remove(folder / snapshot_key_);
  });
  ASSERT_FALSE(restored);
  EXPECT_FALSE(restored.error().lease_refused);
  EXPECT_EQ(restored.error().error.display(),
            "backup object '" + snapshot_key_ + "' is missing from the destination");
  EXPECT_EQ(testing::names_in(own()), before);
}

// The lease is read before it is written: another run's live lease refuses
// the restore whether or not there is room for the restore's own.
TEST_F(RestoreAtAFullDrive, AnotherRunsLiveLeaseStillRefusesIt) {
  auto drive = testing::mount_small_filesystem(16 << 20);
  if (!drive) GTEST_SKIP() << drive.error();
  const fs::path folder = with_a_generation(*drive);
  FolderTransport transport(folder, "destination-id");
  // Taken a minute ago by a run that names no process of this computer.
  const auto taken = Lease::to_json("backup-elsewhere",
                                    static_cast<std::uint64_t>(unix_seconds(system_clock()) - 60));
  ASSERT_TRUE(taken.has_value());
  testing::write_text(folder / Lease::kObjectKey, *taken);
  ASSERT_TRUE(drive->fill());

  auto restored = restore::run_restore(transport, id_, target_);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().lease_refused);
  EXPECT_TRUE(restored.error().error.is<svc_error::DestinationLeaseHeld>())
      << restored.error().error.debug();
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(events(), std::vector<std::string>{});
}

}  // namespace qm::backup::restore_full_test
