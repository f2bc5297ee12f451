// A backup and a restore over a slow line (pacing_relay.h), written once for
// both remote kinds: a notebook holding a twelve-MiB picture is backed up
// (backup_run::run_backup) and restored into a new folder
// (restore::run_restore) through a relay at 256 KiB/s each way, under the
// product's limits, so that the picture takes 48 s to go up and as long to
// come down, past the attempt limit and the 1 s a MiB a fixed speed would
// allow. Instantiate with a link (moto_destination.h's MotoBehindRelay,
// host_destination.h's HostBehindRelay, as slow_link_suite.h describes):
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Moto, SlowLinkRun, MotoBehindRelay);
//
// And over a line that resets a connection after every 3 MiB: each run
// carries the backup further, from the blobs the runs before it had
// acknowledged, until one completes; an object a stranger put under a
// picture's name beforehand is written over, not trusted.
//
// The programs that instantiate it link the backup engine, the notebook
// test kit and the process test kit (the sqlite3 shell dumps databases).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/restore_run.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/pacing_relay.h"
#include "testing/backup/streams.h"

namespace qm::testing {

template <class Link>
class SlowLinkRun : public DestinationCase<Link, RunNotebook> {};

TYPED_TEST_SUITE_P(SlowLinkRun);

TYPED_TEST_P(SlowLinkRun, ABackupAndARestoreGoThroughAt256KiBPerSecond) {
  const std::uint64_t picture_size = 12 * 1'048'576;
  this->notebook().put_blob(TestSource::generated_text(picture_size));
  TypeParam link({kHomeLine, kHomeLine}, TypeParam::product_limits());

  auto backed_up =
      backup_run::run_backup(this->notebook().conn(), this->notebook().root(), link.transport());
  ASSERT_TRUE(backed_up.has_value()) << backed_up.error().debug();
  EXPECT_GE(link.relay().most_carried().up, picture_size);

  const std::filesystem::path restored = this->own() / "restored";
  auto placed = restore::run_restore(link.transport(), backed_up->generation_id, restored);
  ASSERT_TRUE(placed.has_value()) << placed.error().error.debug();
  EXPECT_GE(link.relay().most_carried().down, picture_size);
  EXPECT_TRUE(bundle_source_files(restored) == this->notebook().source_files())
      << "the restored files are not the notebook's";
  EXPECT_TRUE(sqlite_dump(restored / "notebook.db") ==
              sqlite_dump(this->notebook().root() / "notebook.db"))
      << "the restored database is not the notebook's";
}

TYPED_TEST_P(SlowLinkRun, ABackupThroughALineThatResetsEvery3MiBCompletesWithinThreeRuns) {
  constexpr std::uint64_t kMiB = 1'048'576;
  // Four pictures: a run that sent them all again would meet the cut
  // every time.
  std::vector<std::string> pictures;
  for (std::uint64_t i = 0; i < 4; ++i) {
    pictures.push_back(TestSource::generated_text(kMiB + i));
  }
  std::string planted_key;
  for (const std::string& picture : pictures) planted_key = this->notebook().put_blob(picture);
  TypeParam link({}, TypeParam::product_limits(), 3 * kMiB);
  const ObjectKey planted = ObjectKey::parse(planted_key).value();
  const std::string stranger(pictures.back().size(), 's');
  ASSERT_TRUE(link.direct().put(planted, backup_run::bytes_of(stranger)).has_value());
  const std::filesystem::path records = this->own() / "records";
  const backup_run::UploadRecord record(records, std::string(link.transport().destination_id()),
                                        snapshot::read_file_plan(this->notebook().root()).value());
  std::optional<BackupRunOutcome> done;
  std::vector<std::string> failures;
  std::size_t acknowledged_before = 0;
  for (int run = 0; run < 3 && !done; ++run) {
    acknowledged_before = record.load().size();
    auto outcome = backup_run::run_backup(this->notebook().conn(), this->notebook().root(),
                                          link.transport(), {}, records);
    if (outcome) {
      done = std::move(*outcome);
      break;
    }
    failures.push_back(outcome.error().debug());
    EXPECT_GT(record.load().size(), acknowledged_before)
        << "run " << run + 1 << " carried the backup no further: " << failures.back();
  }
  std::string carried;
  for (const Carried& each : link.relay().carried()) carried += " " + std::to_string(each.up);
  ASSERT_TRUE(done.has_value()) << ::testing::PrintToString(failures) << carried;
  EXPECT_GE(link.relay().resets(), 1u) << "the line never broke:" << carried;
  // What earlier runs had acknowledged went up once.
  EXPECT_GE(done->objects_skipped, acknowledged_before);
  EXPECT_FALSE(std::filesystem::exists(record.file())) << "the record outlived the success";
  auto stored = link.direct().get(planted);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_TRUE(std::string(stored->begin(), stored->end()) == pictures.back())
      << "the stranger's object was trusted";
}

REGISTER_TYPED_TEST_SUITE_P(SlowLinkRun, ABackupAndARestoreGoThroughAt256KiBPerSecond,
                            ABackupThroughALineThatResetsEvery3MiBCompletesWithinThreeRuns);

}  // namespace qm::testing
