// The commands that must write a folder destination's lease before they
// make room there, on a drive of the test's own that is out of file
// entries while its bytes stay free (a small file system with few entries,
// skipped where none can be mounted): a delete and a rebuild of the
// reclaim mark say the drive has no room for new files, never figures
// that cover the room a lease needs; a restore, which only reads, goes on
// without its lease and tells the failure as it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api-host/backup/backup_dispatch_delete_at.h"
#include "api-host/backup/backup_dispatch_reconcile_at.h"
#include "api-host/backup/backup_errors.h"
#include "backup/engine/restore_run.h"
#include "backup/transport/folder_transport.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/scripted_transport.h"
#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::backup_dispatch::backup_lease_full_drive_test {

namespace fs = std::filesystem;
using Written = testing::ScriptedDestination<testing::FolderDestination>;

// A failure as the front end reads it: step and message.
std::string said(const BackupCommandError& failure) {
  return std::string(step_word(failure.step)) + ": " + failure.message;
}

// The outcome of a command: "done", or its failure as said.
template <class Result>
std::string outcome(const Result& result) {
  return result ? "done" : said(result.error());
}

class LeaseOnADriveOutOfEntries : public testing::EngineCase<Written> {
 protected:
  // Generation 1 copied into "backups" on `drive`; answers that folder.
  fs::path with_a_generation(const testing::SmallFilesystem& drive) {
    auto written = fresh();
    write(*written, id_);
    const fs::path folder = drive.root() / "backups";
    fs::copy(written->destination().dir.path(), folder, fs::copy_options::recursive);
    return folder;
  }

  const destination::GenerationId id_ = testing::generation_id(1);
  testing::LogCapture log_;
};

TEST_F(LeaseOnADriveOutOfEntries, EachCommandSaysWhatTheDriveLacks) {
  auto drive = testing::mount_small_filesystem_of(16 << 20, 256);
  if (!drive) GTEST_SKIP() << drive.error();
  const fs::path folder = with_a_generation(*drive);
  ASSERT_TRUE(drive->fill_entries());
  const std::string files =
      "has no room for new files (its file system is out of file entries "
      "or was full when written): ";
  struct Command {
    std::string name;
    std::function<std::string(FolderTransport&)> run;
    std::string said;
  } commands[] = {
      {"delete", [&](FolderTransport& at) { return outcome(delete_generation_at(at, id_)); },
       "destination_space: the backup drive holding " + folder.string() + " " + files +
           "deleting a generation first writes its lease there. Free up space on that drive, "
           "then delete again."},
      {"rebuild", [](FolderTransport& at) { return outcome(reconcile_reclaim_mark_at(at)); },
       "destination_space: the backup drive holding " + folder.string() + " " + files +
           "rebuilding the reclaim mark first writes its lease there. Free up space on that "
           "drive, then rebuild it again."},
      {"restore",
       [&](FolderTransport& at) {
         auto restored = restore::run_restore(at, id_, own() / "restored");
         return restored ? "done" : said(svc_error_text(restored.error().error));
       },
       "done"},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    FolderTransport at(folder, "destination-id");
    const std::vector<std::string> before = testing::names_in(folder);
    EXPECT_EQ(command.run(at), command.said);
    EXPECT_EQ(testing::names_in(folder), before) << "nothing was written there";
    EXPECT_GE(drive->available(), std::uint64_t{4096}) << "the bytes were there";
  }
  const std::vector<std::string> events =
      testing::leveled_events(log_, "quillmark.bundle_lifecycle");
  EXPECT_NE(std::ranges::find(events,
                              "WARN restore_without_lease destination_id=destination-id "
                              "generation_id=" +
                                  *id_ +
                                  " reason=\"backup destination is unavailable: no "
                                  "storage space (os error 28)\""),
            events.end())
      << "the restore tells the lease's failure as it came: " << ::testing::PrintToString(events);
}

}  // namespace qm::backup_dispatch::backup_lease_full_drive_test
