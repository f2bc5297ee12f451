// The backup run at folder destinations: the cases of every kind
// (testing/backup/backup_run_suite.h), plain and sealed, and the run's
// edges, each a fresh folder and one run of the notebook. The object store
// and the paired host run the suite in store_tests/ and host_tests/.
#include "backup/engine/backup_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine/generations.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/engine/restore_run.h"
#include "backup/engine/verify.h"
#include "backup/format/lease.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_files.h"
#include "platform/clock.h"
#include "testing/backup/backup_run_suite.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/upload_notebook.h"
#include "testing/notebook/health.h"
#include "testing/process/program.h"
#include "testing/small_filesystem.h"
#include "testing/work_folder.h"

namespace qm::testing {

using FolderRunKinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                                        ScriptedDestination<SealedFolderDestination>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, BackupRunKinds, FolderRunKinds);

}  // namespace qm::testing

namespace qm::backup_run::backup_run_test {

namespace fs = std::filesystem;
using Destination = testing::ScriptedDestination<testing::FolderDestination>;
using Sealed = testing::ScriptedDestination<testing::SealedFolderDestination>;

class BackupRunEdges : public testing::BackupRunCase<Destination> {
 public:
  // What a run of the notebook asks of a fresh folder's free space: the
  // database files, every bundle file but format.json, and a tenth of those.
  std::uint64_t required() {
    const fs::path root = notebook().root();
    std::uint64_t files = 0;
    for (const auto& [path, content] : notebook().source_files()) {
      if (path != "format.json") files += content.size();
    }
    std::uint64_t database = fs::file_size(root / "notebook.db");
    if (fs::exists(root / "notebook.db-wal")) database += fs::file_size(root / "notebook.db-wal");
    return database + files + files / 10;
  }
  // What a case planted, to compare or put back.
  std::string planted;
};
class SealedBackupRun : public testing::BackupRunCase<Sealed> {};

// "ok", or the error's variant and the step word its event names.
std::string result_text(const SvcResult<BackupRunOutcome>& result) {
  if (result) return "ok";
  return std::string(result.error().name()) + " " + std::string(audit_step_word(result.error()));
}

// Each event as its op with the field a case turns on (the step word, the
// count reclaimed or skipped).
std::vector<std::string> brief(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& event : events) {
    std::string line = event.substr(0, event.find(' '));
    for (std::string_view field : {" step=", " reclaimed=", " skipped="}) {
      if (const auto at = event.find(field); at != std::string::npos) {
        line += event.substr(at, event.find(' ', at + 1) - at);
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<ReclaimWatermark> watermark(Destination& destination) {
  auto loaded = reclaim_mark::load(destination.plain());
  if (!loaded) throw std::runtime_error(loaded.error().debug());
  return *loaded;
}

std::size_t generation_count(Destination& destination) {
  auto listed = generations::summarise(destination.transport());
  if (!listed) throw std::runtime_error(listed.error().debug());
  return listed->size();
}

void put_text(Destination& destination, std::string_view key, std::string_view body) {
  ASSERT_TRUE(testing::put_object(destination.plain(), ObjectKey::parse(std::string(key)), body));
}

std::string lease_body(std::string_view run_id) {
  return Lease::to_json(run_id, static_cast<std::uint64_t>(unix_seconds(system_clock()))).value();
}

bool present(Destination& destination, std::string_view key) {
  auto head = destination.plain().head(ObjectKey::parse(std::string(key)).value());
  return head && head->has_value();
}

// The fault, and what to look at once the run is over.
struct Edge {
  std::string name;
  // Sets the case up; answers the observer of the run.
  std::function<StepObserver(BackupRunEdges&, Destination&)> prepare;
  std::string result;
  std::vector<std::string> events;
  std::function<void(BackupRunEdges&, Destination&, const SvcResult<BackupRunOutcome>&)> check;
};

constexpr std::uint64_t kLastOrdinal = 18'446'744'073'709'551'615ull;
constexpr ReclaimWatermark kReserved{1, 1, 0, 0};
constexpr ReclaimWatermark kCommitted{1, 1, 1, 1};
const std::vector<std::string> kSucceeded{"backup_started", "backup_succeeded"};

// Watches for one step, once.
StepObserver at(RunStep step, std::function<void()> action) {
  return [step, action](RunStep entered) {
    if (entered == step) action();
  };
}

// From `step` on, the drive is full: the put (or streamed put) `nth` from
// there finds no room, as a folder tells it (by the failure's kind), and
// the folder says it has none left.
StepObserver fill_at(Destination& d, RunStep step, bool streamed, std::size_t nth = 1) {
  return at(step, [&d, streamed, nth] {
    const auto member =
        streamed ? testing::TransportMember::PutStream : testing::TransportMember::Put;
    d.transport().fail_call(member, d.transport().calls(member) + nth,
                            filesystem::unavailable(IoError::from_errno(ENOSPC)));
    d.transport().answer_available_space(0);
  });
}

// What a run refused for want of room says when the bytes free, read
// after the failure, cover what it needs.
constexpr std::string_view kNoRoomForFiles =
    "the backup destination has no room for new files (its file system is out of file entries "
    "or was full when written): free up space there and try again";

// From `step` on, the put (or streamed put) `nth` from there finds no room
// as a folder tells it, while the folder's free space stays what it was: a
// drive out of file entries, or one that had room again once it failed.
StepObserver no_entry_at(Destination& d, RunStep step, bool streamed) {
  return at(step, [&d, streamed] {
    const auto member =
        streamed ? testing::TransportMember::PutStream : testing::TransportMember::Put;
    d.transport().fail_call(member, d.transport().calls(member) + 1,
                            filesystem::unavailable(IoError::from_errno(ENOSPC)));
  });
}

TEST_F(BackupRunEdges, FaultsAndEdgesOfOneRun) {
  const std::vector<Edge> edges = {
      {"no watermark: reserved as the first, committed after the manifest",
       [](BackupRunEdges&, Destination& d) {
         return at(RunStep::lease, [&d] { EXPECT_EQ(watermark(d), kReserved); });
       },
       "ok", kSucceeded,
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(t.manifest(d, *r->generation_id).ordinal, 1u);
         EXPECT_EQ(watermark(d), kCommitted);
       }},
      {"a plain run at a destination that declares encryption",
       [](BackupRunEdges&, Destination& d) {
         put_text(d, EncryptionDeclaration::kObjectKey, testing::test_declaration());
         return StepObserver{};
       },
       "BackupEncryptionStateMismatch write",
       {},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r.error().display(),
                   "this destination is encrypted and the operation expected it to be not "
                   "encrypted");
         EXPECT_EQ(t.stored_objects(d).size(), 1u) << "only the declaration";
       }},
      {"a declaration put while the run went on",
       [](BackupRunEdges&, Destination& d) {
         return at(RunStep::created_at, [&d] {
           put_text(d, EncryptionDeclaration::kObjectKey, testing::test_declaration());
         });
       },
       "BackupEncryptionStateMismatch write",
       {"backup_started", "backup_failed step=write"},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>&) {
         EXPECT_EQ(generation_count(d), 0u) << "no manifest was written";
         EXPECT_EQ(watermark(d), kReserved);
         t.lease_is_gone(d);
       }},
      {"a watermark at the last ordinal hands it out again",
       [](BackupRunEdges&, Destination& d) {
         EXPECT_TRUE(reclaim_mark::store(d.plain(), ReclaimWatermark{1, kLastOrdinal, 0, 0}));
         return StepObserver{};
       },
       "ok", kSucceeded,
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(t.manifest(d, *r->generation_id).ordinal, kLastOrdinal);
         EXPECT_EQ(watermark(d), (ReclaimWatermark{1, kLastOrdinal, kLastOrdinal, 1}));
       }},
      {"a listing short of the committed generations: the reclaim refused",
       [](BackupRunEdges&, Destination& d) {
         EXPECT_TRUE(reclaim_mark::store(d.plain(), ReclaimWatermark{1, 5, 5, 3}));
         put_text(d, "blobs/zz/orphan", "left by nobody");
         return StepObserver{};
       },
       "ok",
       {"backup_started", "backup_reclaim_refused", "backup_succeeded"},
       [](BackupRunEdges&, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_TRUE(r->reclaim_refused_stale_listing);
         EXPECT_FALSE(r->reclaim_skipped_concurrent);
         EXPECT_TRUE(present(d, "blobs/zz/orphan"));
         EXPECT_EQ(watermark(d), (ReclaimWatermark{1, 6, 6, 4}));
       }},
      {"the previous generation is another notebook's: its equal pictures are present",
       [](BackupRunEdges& t, Destination& d) {
         testing::RunNotebook other;
         testing::exec_sql(other.conn(), "UPDATE nodes SET name = 'Another notebook'");
         auto theirs = run_backup(other.conn(), other.root(), d.transport());
         EXPECT_TRUE(theirs.has_value()) << theirs.error().debug();
         EXPECT_NE(theirs->notebook_id, t.notebook().notebook_id());
         t.log().clear();
         return StepObserver{};
       },
       "ok", kSucceeded,
       [](BackupRunEdges& t, Destination&, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r->objects_skipped, t.notebook().pictures().size());
       }},
      {"another run's live lease",
       [](BackupRunEdges& t, Destination& d) {
         t.planted = lease_body("another-run");
         put_text(d, Lease::kObjectKey, t.planted);
         return StepObserver{};
       },
       "DestinationLeaseHeld concurrent_run",
       {"backup_started", "backup_failed step=concurrent_run"},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>&) {
         EXPECT_EQ(t.stored_objects(d).at(".lease"), t.planted) << "the other run's lease";
         EXPECT_EQ(watermark(d), kReserved) << "the ordinal reserved and never used";
         EXPECT_EQ(generation_count(d), 0u);
       }},
      {"free space exactly what the run needs",
       [](BackupRunEdges& t, Destination& d) {
         d.transport().answer_available_space(t.required());
         return StepObserver{};
       },
       "ok", kSucceeded, nullptr},
      {"free space one byte short",
       [](BackupRunEdges& t, Destination& d) {
         d.transport().answer_available_space(t.required() - 1);
         return StepObserver{};
       },
       "DestinationInsufficientSpace destination_space",
       {"backup_started", "backup_failed step=destination_space"},
       [](BackupRunEdges&, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         const auto* space = r.error().get<svc_error::DestinationInsufficientSpace>();
         ASSERT_NE(space, nullptr);
         EXPECT_EQ(space->available + 1, space->required);
         EXPECT_EQ(generation_count(d), 0u);
         EXPECT_EQ(d.transport().calls(testing::TransportMember::PutStream), 0);
       }},
      {"a drive at 0 bytes refuses the reservation: told with the run's figures",
       [](BackupRunEdges&, Destination& d) {
         d.transport().fail_call(testing::TransportMember::Put, 1,
                                 filesystem::unavailable(IoError::from_errno(ENOSPC)));
         d.transport().answer_available_space(0);
         return StepObserver{};
       },
       "DestinationInsufficientSpace destination_space",
       {"backup_started", "backup_failed step=destination_space"},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r.error().display(), "not enough free space at the backup destination: need " +
                                            std::to_string(t.required()) + " bytes, 0 available");
         EXPECT_EQ(watermark(d), std::nullopt) << "the reservation never landed";
         EXPECT_EQ(generation_count(d), 0u);
         EXPECT_EQ(d.transport().calls(testing::TransportMember::PutStream), 0);
       }},
      {"a drive out of file entries refuses the reservation: told as no room for new files",
       [](BackupRunEdges&, Destination& d) { return no_entry_at(d, RunStep::reserve, false); },
       "DestinationInsufficientSpace destination_space",
       {"backup_started", "backup_failed step=destination_space"},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r.error().display(), kNoRoomForFiles);
         const auto* space = r.error().get<svc_error::DestinationInsufficientSpace>();
         ASSERT_NE(space, nullptr);
         EXPECT_EQ(space->required, t.required());
         EXPECT_GE(space->available, space->required) << "the bytes were there";
         EXPECT_EQ(watermark(d), std::nullopt) << "the reservation never landed";
         EXPECT_EQ(d.transport().calls(testing::TransportMember::PutStream), 0);
       }},
      {"an upload finds no room with the bytes free: told as no room for new files",
       [](BackupRunEdges&, Destination& d) { return no_entry_at(d, RunStep::bundle_files, true); },
       "DestinationInsufficientSpace destination_space",
       {"backup_started", "backup_failed step=destination_space"},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r.error().display(), kNoRoomForFiles);
         EXPECT_EQ(generation_count(d), 0u);
         t.lease_is_gone(d);
       }},
      {"the drive fills during the uploads",
       [](BackupRunEdges&, Destination& d) { return fill_at(d, RunStep::bundle_files, true); },
       "DestinationInsufficientSpace destination_space",
       {"backup_started", "backup_failed step=destination_space"},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r.error().display(), "not enough free space at the backup destination: need " +
                                            std::to_string(t.required()) + " bytes, 0 available");
         EXPECT_EQ(generation_count(d), 0u);
       }},
      {"the drive fills at the manifest",
       [](BackupRunEdges&, Destination& d) { return fill_at(d, RunStep::manifest_put, false); },
       "DestinationInsufficientSpace destination_space",
       {"backup_started", "backup_failed step=destination_space"},
       [](BackupRunEdges&, Destination& d, const SvcResult<BackupRunOutcome>&) {
         EXPECT_EQ(generation_count(d), 0u);
         EXPECT_EQ(watermark(d), kReserved);
       }},
      {"the drive fills at the commit's lease: the generation taken back",
       [](BackupRunEdges&, Destination& d) { return fill_at(d, RunStep::commit, false); },
       "DestinationInsufficientSpace destination_space",
       {"backup_started", "backup_failed step=destination_space"},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r.error().display(), "not enough free space at the backup destination: need " +
                                            std::to_string(t.required()) + " bytes, 0 available");
         EXPECT_EQ(generation_count(d), 0u);
         EXPECT_EQ(watermark(d), kReserved);
         t.lease_is_gone(d);
       }},
      // The lease's put at the commit goes through; the watermark's finds
      // the drive full.
      {"the drive fills at the commit: the generation is stored, its record not",
       [](BackupRunEdges&, Destination& d) { return fill_at(d, RunStep::commit, false, 2); },
       "BackupIo write",
       {"backup_started", "backup_failed step=write"},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         const auto listed = generations::summarise(d.transport());
         ASSERT_TRUE(listed.has_value() && listed->size() == 1);
         const std::string generation = listed->front().id.value_or("legacy");
         EXPECT_EQ(r.error().display(),
                   "backup failed during commit: generation " + generation +
                       " is stored at the destination and can be restored, but its commit "
                       "record was not written: not enough free space at the backup "
                       "destination: need " +
                       std::to_string(t.required()) + " bytes, 0 available");
         EXPECT_EQ(generation_count(d), 1u);
         EXPECT_EQ(watermark(d), kReserved);
         t.lease_is_gone(d);
       }},
      {"the snapshot and the pictures already there",
       [](BackupRunEdges& t, Destination& d) {
         EXPECT_TRUE(t.run(d).has_value());
         t.log().clear();
         return StepObserver{};
       },
       "ok", kSucceeded,
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r->objects_skipped, t.notebook().pictures().size() + 1);
         // format.json, the answers and the settings, each its generation's own.
         EXPECT_EQ(r->objects_written, 3u);
         const auto files = t.notebook().source_files();
         EXPECT_EQ(r->bytes_written, files.at("format.json").size() +
                                         files.at(std::string(testing::kAnswersKey)).size() +
                                         files.at(std::string(testing::kSettingsKey)).size());
         EXPECT_EQ(generation_count(d), 2u);
       }},
      {"the snapshot read back corrupted",
       [](BackupRunEdges&, Destination& d) {
         put_text(d, "blobs/zz/orphan", "left by nobody");
         return at(RunStep::verify_reclaim, [&d] {
           for (const auto& entry :
                fs::recursive_directory_iterator(d.destination().dir.path() / "snapshots")) {
             if (!entry.is_regular_file()) continue;
             testing::write_text(entry.path(), std::string(fs::file_size(entry.path()), 'x'));
           }
         });
       },
       "BackupGateFailed gate",
       {"backup_started", "backup_failed step=gate"},
       [](BackupRunEdges&, Destination& d, const SvcResult<BackupRunOutcome>&) {
         EXPECT_EQ(generation_count(d), 0u) << "the generation is taken back";
         EXPECT_EQ(watermark(d), (ReclaimWatermark{1, 1, 0, 0}));
         EXPECT_TRUE(present(d, "blobs/zz/orphan")) << "no reclaim ran";
       }},
      {"another run's lease taken before the reclaim",
       [](BackupRunEdges&, Destination& d) {
         put_text(d, "blobs/zz/orphan", "left by nobody");
         return at(RunStep::verify_reclaim,
                   [&d] { put_text(d, Lease::kObjectKey, lease_body("another-run")); });
       },
       "ok", kSucceeded,
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_TRUE(r->reclaim_skipped_concurrent);
         EXPECT_EQ(r->reclaimed, 0u);
         EXPECT_TRUE(present(d, "blobs/zz/orphan"));
         EXPECT_EQ(Lease::parse(bytes_of(t.stored_objects(d).at(".lease")))->run_id, "another-run");
       }},
      {"a reclaim that deletes",
       [](BackupRunEdges&, Destination& d) {
         put_text(d, "blobs/zz/orphan", "left by nobody");
         put_text(d, "attachments/old/answers.json", "{}");
         put_text(d, "not-a-backup.txt", "the user's own");
         return StepObserver{};
       },
       "ok",
       {"backup_started", "backup_orphans_reclaimed reclaimed=2", "backup_succeeded"},
       [](BackupRunEdges&, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r->reclaimed, 2u);
         EXPECT_FALSE(present(d, "blobs/zz/orphan"));
         EXPECT_TRUE(present(d, "not-a-backup.txt"));
       }},
      {"a file the walk passes over",
       [](BackupRunEdges& t, Destination&) {
         fs::create_symlink("/etc/hostname", t.notebook().root() / "attachments" / "json" / "link");
         return StepObserver{};
       },
       "ok",
       {"backup_started", "backup_files_skipped skipped=1", "backup_succeeded"},
       [](BackupRunEdges& t, Destination&, const SvcResult<BackupRunOutcome>&) {
         fs::remove(t.notebook().root() / "attachments" / "json" / "link");
       }},
      {"an unreadable format.json",
       [](BackupRunEdges& t, Destination&) {
         t.planted = testing::read_text(t.notebook().root() / "format.json");
         testing::write_text(t.notebook().root() / "format.json", "{\"format\": ");
         return StepObserver{};
       },
       "BackupIo write",
       {},
       [](BackupRunEdges& t, Destination& d, const SvcResult<BackupRunOutcome>& r) {
         EXPECT_EQ(r.error().get<svc_error::BackupIo>()->step, "plan");
         EXPECT_TRUE(t.stored_objects(d).empty());
         testing::write_text(t.notebook().root() / "format.json", t.planted);
       }},
  };
  for (const Edge& edge : edges) {
    SCOPED_TRACE(edge.name);
    auto destination = fresh();
    log().clear();
    const StepObserver observer = edge.prepare(*this, *destination);
    const auto result = run(*destination, observer);
    EXPECT_EQ(result_text(result), edge.result) << (result ? "" : result.error().debug());
    EXPECT_EQ(brief(events()), edge.events);
    if (edge.check) edge.check(*this, *destination, result);
  }
}

TEST_F(BackupRunEdges, ADamagedSourceIsNotBackedUp) {
  testing::TempDir damaged;
  testing::make_damaged_notebook(damaged.path());
  auto connection = bundle::open_connection(damaged.path() / "notebook.db");
  ASSERT_TRUE(connection.has_value());
  auto destination = fresh();
  const auto result = run_backup(*connection, notebook().root(), destination->transport());
  EXPECT_EQ(result_text(result), "BackupSourceIntegrity source_integrity");
  EXPECT_EQ(brief(events()),
            (std::vector<std::string>{"backup_started",
                                      "backup_source_integrity_failed step=source_integrity"}));
  EXPECT_EQ(watermark(*destination), std::nullopt) << "checked before the reservation";
  EXPECT_TRUE(stored_objects(*destination).empty());
}

TEST_F(SealedBackupRun, ASealedRunNeedsTheDeclaration) {
  auto destination = fresh(/*declared=*/false);
  const auto result = run(*destination);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "this destination is not encrypted and the operation expected it to be encrypted");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(stored_objects(*destination).empty());
}

TEST_F(SealedBackupRun, ADeclarationGoneWhileTheRunWentOnFailsIt) {
  auto destination = fresh();
  const auto result = run(*destination, at(RunStep::created_at, [&] {
    (void)destination->plain().delete_object(encryption_declaration::object_key());
  }));
  EXPECT_EQ(result_text(result), "BackupEncryptionStateMismatch write");
  EXPECT_EQ(brief(events()),
            (std::vector<std::string>{"backup_started", "backup_failed step=write"}));
  auto listed = generations::summarise(destination->transport());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

// The command's way in: the opened destination, whichever its state.
// The destination goes down once the run holds its lease and stays down
// until the run has ended, so its lease stays behind. The next run of this
// process takes it over at once (audited as a killed process's), goes
// through and reclaims what the failed run uploaded.
TEST_F(BackupRunEdges, ALeaseLeftByAFailedRunGivesWayToTheNextRun) {
  if (!LeaseHolder::current().machine_id) GTEST_SKIP() << "this computer has no identity";
  auto destination = fresh();
  const std::string dropped = notebook().put_blob("a picture deleted before the next run");
  auto& scripted = destination->transport();
  const auto failed = run(*destination, at(RunStep::manifest_put, [&] {
    scripted.fail_every_call(svc_error::DestinationUnavailable{"connection"});
  }));
  scripted.fail_every_call(std::nullopt);
  ASSERT_EQ(result_text(failed), "DestinationUnavailable destination_unavailable");
  const auto body = destination->plain().get(lease::object_key());
  ASSERT_TRUE(body.has_value()) << "the failed run deleted its lease";
  const auto left = Lease::parse(*body);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(present(*destination, dropped));

  fs::remove(notebook().root() / dropped);
  log().clear();
  const auto next = run(*destination);
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_GE(next->reclaimed, 1u);
  EXPECT_FALSE(present(*destination, dropped));
  EXPECT_FALSE(present(*destination, ".lease"));
  std::vector<std::string> taken_over;
  for (const std::string& line : log().lines()) {
    if (line.find("backup_lease_taken_over") != std::string::npos) taken_over.push_back(line);
  }
  ASSERT_EQ(taken_over.size(), 1u);
  EXPECT_NE(taken_over[0].find("holder_run_id=" + left->run_id), std::string::npos);
  EXPECT_NE(taken_over[0].find("run_id=" + next->run_id), std::string::npos);
}

// The lease's put writes it and then answers a time-out, as a store whose
// answer was lost does: the run fails at its lease step, and its end reads
// the lease again and deletes it when it names the run, so another
// program's backup there goes through at once instead of being refused for
// an hour. What another writer left there by then stays: another run's
// lease, or a body that does not read.
TEST_F(BackupRunEdges, ALeaseWhosePutTimedOutGoesAtTheRunsEnd) {
  using Member = testing::TransportMember;
  struct Case {
    std::string name;
    std::optional<std::string> replaced;  // the lease another writer put by the run's end
  };
  const std::vector<Case> cases = {
      {"the run's own", std::nullopt},
      {"another run's", lease_body("another-run")},
      {"one that does not read", "not a lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto destination = fresh();
    log().clear();
    auto& scripted = destination->transport();
    std::optional<Lease> landed;
    const auto failed = run(*destination, [&](RunStep step) {
      if (step == RunStep::lease) {
        scripted.fail_after_call(Member::Put, scripted.calls(Member::Put) + 1,
                                 svc_error::DestinationUnavailable{"the request timed out"});
      }
      if (step != RunStep::end) return;
      if (auto body = destination->plain().get(lease::object_key())) landed = Lease::parse(*body);
      if (c.replaced) put_text(*destination, Lease::kObjectKey, *c.replaced);
    });
    EXPECT_EQ(result_text(failed), "DestinationUnavailable destination_unavailable");
    EXPECT_EQ(
        brief(events()),
        (std::vector<std::string>{"backup_started", "backup_failed step=destination_unavailable"}));
    ASSERT_TRUE(landed) << "the lease's put wrote it";
    if (c.replaced) {
      EXPECT_EQ(stored_objects(*destination).at(".lease"), *c.replaced);
      continue;
    }
    EXPECT_FALSE(present(*destination, ".lease"));
    testing::UploadNotebook another;
    testing::ChildProcess program({QM_ENGINE_DRIVER, "backup", "folder", another.root().string(),
                                   destination->destination().stored_folder().string()},
                                  {});
    EXPECT_EQ(program.wait(), 0) << program.stderr_text();
  }
}

// A run that fails after its blobs went up leaves them to the next run of
// this computer, which neither sends them again nor counts them in the room
// it needs, so long as the destination holds them at their size; a blob
// deleted there since is sent again, and an object a stranger put under a
// blob's name is written over. The record goes with the run that succeeds.
TEST_F(BackupRunEdges, BlobsAFailedRunPutAreSentOnceAndOnlyThoseAreTrusted) {
  // The failed run's lease stays behind: the next run takes it over.
  if (!LeaseHolder::current().machine_id) GTEST_SKIP() << "this computer has no identity";
  auto destination = fresh();
  auto& scripted = destination->transport();
  const fs::path records = own() / "records";
  std::vector<std::string> pictures;  // their keys
  for (const std::string& picture : notebook().pictures()) {
    pictures.push_back(notebook().put_blob(picture));
  }
  ASSERT_GE(pictures.size(), 2u);
  const auto failed = run_recording(*destination, records, at(RunStep::manifest_put, [&] {
    scripted.fail_every_call(svc_error::DestinationUnavailable{"connection"});
  }));
  scripted.fail_every_call(std::nullopt);
  ASSERT_EQ(result_text(failed), "DestinationUnavailable destination_unavailable");

  const fs::path stored = destination->plain().root();
  struct ::stat kept_before{};
  ASSERT_EQ(::stat((stored / pictures[0]).c_str(), &kept_before), 0);
  const std::string deleted = pictures[1];
  ASSERT_TRUE(destination->plain().delete_object(ObjectKey::parse(deleted).value()));
  const std::string planted_content = "a stranger's bytes of the same size";
  const std::string added = notebook().put_blob(std::string(planted_content.size(), 'n'));
  put_text(*destination, added, planted_content);

  const auto plan_before = scripted.calls(testing::TransportMember::PutStream);
  const auto next = run_recording(*destination, records);
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  const auto streamed = scripted.calls(testing::TransportMember::PutStream) - plan_before;
  struct ::stat kept_after{};
  ASSERT_EQ(::stat((stored / pictures[0]).c_str(), &kept_after), 0);
  EXPECT_EQ(kept_after.st_ino, kept_before.st_ino) << "an acknowledged blob was sent again";
  EXPECT_EQ(testing::read_text(stored / deleted), testing::read_text(notebook().root() / deleted));
  EXPECT_EQ(testing::read_text(stored / added), std::string(planted_content.size(), 'n'));
  // Present: every picture but the deleted one (and perhaps the snapshot).
  EXPECT_GE(next->objects_skipped, pictures.size() - 1);
  EXPECT_LE(next->objects_skipped, pictures.size());
  // Streamed: the deleted and the added blob, the answers and the settings,
  // and the snapshot unless it was there.
  EXPECT_EQ(streamed + next->objects_skipped, 4 + pictures.size());
  EXPECT_FALSE(fs::exists(records) && !fs::is_empty(records)) << "the record outlived the success";
}

// Two computers whose runs filled one destination together: each run that
// failed there left its pictures. The next run needs room only for what is
// not there yet: refused without the record of what it put, it goes through
// with it, in a room that the pictures would not fit again.
TEST_F(BackupRunEdges, ARunNeedsNoRoomForTheBlobsItsFailedRunLeft) {
  if (!LeaseHolder::current().machine_id) GTEST_SKIP() << "this computer has no identity";
  auto destination = fresh();
  auto& scripted = destination->transport();
  const fs::path records = own() / "records";
  const auto failed = run_recording(*destination, records, at(RunStep::manifest_put, [&] {
    scripted.fail_every_call(svc_error::DestinationUnavailable{"connection"});
  }));
  scripted.fail_every_call(std::nullopt);
  ASSERT_EQ(result_text(failed), "DestinationUnavailable destination_unavailable");

  std::uint64_t others = 0;
  for (const auto& [path, content] : notebook().source_files()) {
    if (path != "format.json" && !path.starts_with("blobs/")) others += content.size();
  }
  const fs::path root = notebook().root();
  std::uint64_t database = fs::file_size(root / "notebook.db");
  if (fs::exists(root / "notebook.db-wal")) database += fs::file_size(root / "notebook.db-wal");
  const std::uint64_t room = database + others + others / 10;
  ASSERT_LT(room, required());
  scripted.answer_available_space(room);

  const auto without_record = run(*destination);
  EXPECT_EQ(result_text(without_record), "DestinationInsufficientSpace destination_space");
  const auto with_record = run_recording(*destination, records);
  ASSERT_TRUE(with_record.has_value()) << with_record.error().debug();
  EXPECT_GE(with_record->objects_skipped, notebook().pictures().size());
}

// The system's clock, noting every thread but the test's that reads it:
// a lease's keeper thread reads it each time it keeps the lease.
class ThreadNotingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override {
    note();
    return system_clock().now_utc();
  }
  std::chrono::steady_clock::time_point now_monotonic() const override {
    note();
    return system_clock().now_monotonic();
  }
  std::size_t others() const {
    const std::lock_guard lock(mutex_);
    return others_.size();
  }

 private:
  void note() const {
    if (std::this_thread::get_id() == test_) return;
    const std::lock_guard lock(mutex_);
    others_.insert(std::this_thread::get_id());
  }
  const std::thread::id test_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  mutable std::set<std::thread::id> others_;
};

// A run of many small blobs, and their restore, each keep their lease from
// one thread while their objects move, not one per object: the lease is
// looked at every millisecond of a transfer, refreshed at each look.
TEST_F(BackupRunEdges, ManySmallObjectsShareOneLeaseKeeper) {
  constexpr int kBlobs = 60;
  for (int i = 0; i < kBlobs; ++i) notebook().put_blob("small blob " + std::to_string(i));
  auto destination = fresh();
  const ThreadNotingClock backing_up;
  auto outcome =
      run(*destination, {}, {&backing_up, std::chrono::seconds(0), std::chrono::milliseconds(1)});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_GT(outcome->objects_written, static_cast<std::uint64_t>(kBlobs));
  EXPECT_LE(backing_up.others(), 1u);

  const ThreadNotingClock restoring;
  auto restored =
      restore::run_restore(destination->transport(), outcome->generation_id, own() / "restored", {},
                           {&restoring, std::chrono::seconds(0), std::chrono::milliseconds(1)});
  ASSERT_TRUE(restored.has_value()) << restored.error().error.debug();
  EXPECT_GT(restored->entries.size(), static_cast<std::size_t>(kBlobs));
  EXPECT_LE(restoring.others(), 1u);
}

// A run's check, which looks at every entry of its generation, keeps the
// lease as its uploads do: with the lease's clock moving 15 minutes at each
// object it looks at, another program that tries to take the lease at each
// is refused every time, and the run completes.
TEST_F(BackupRunEdges, ItsCheckKeepsTheLease) {
  using Member = testing::TransportMember;
  for (int i = 0; i < 6; ++i) notebook().put_blob("picture " + std::to_string(i));
  auto destination = fresh();
  auto& scripted = destination->stored();
  testing::ManualClock clock(std::chrono::system_clock::now());
  int looked = 0;
  std::vector<int> taken_at;  // the looks at which the other program got the lease
  const auto observer = [&](RunStep step) {
    if (step != RunStep::verify_reclaim) return;
    const int first = scripted.calls(Member::Head) + 1;
    for (int call = first; call < first + 64; ++call) {
      scripted.before_call(Member::Head, call, [&] {
        ++looked;
        clock.advance(std::chrono::minutes(15));
        auto other = lease::acquire(destination->plain(), "another-program", clock);
        if (other || !other.error().is<svc_error::DestinationLeaseHeld>()) {
          taken_at.push_back(looked);
        }
      });
    }
  };
  auto outcome = run(*destination, observer, {&clock, std::chrono::minutes(10)});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_GE(looked, 5) << "the check was not longer than the lease's lifetime";
  EXPECT_EQ(taken_at, std::vector<int>{}) << "the other program took the lease";
}

// Another run's lease put in place of the run's own while its reclaim
// deletes, as a computer whose clock runs ahead takes a lease it finds
// stale; the lease is looked at before each request. The reclaim stops at
// its next request and deletes nothing more; the run, whose generation is
// committed and checked by then, answers ok with what it reclaimed and the
// reclaim flagged as skipped for another run, and says on the audit trail
// that its lease was lost; the other run's lease stays.
TEST_F(BackupRunEdges, AReclaimThatLosesItsLeaseStopsThereAndTheRunStands) {
  using Member = testing::TransportMember;
  auto destination = fresh();
  for (int i = 0; i < 6; ++i) {
    put_text(*destination, "blobs/0" + std::to_string(i) + "/orphan", "left by nobody");
  }
  auto& scripted = destination->stored();
  int planted_at = 0;  // the delete while which the other run's lease landed
  const auto observer = at(RunStep::verify_reclaim, [&] {
    planted_at = scripted.calls(Member::Delete) + 2;
    scripted.before_call(Member::Delete, planted_at, [&] {
      put_text(*destination, Lease::kObjectKey, lease_body("another-run"));
    });
  });
  log().clear();
  auto outcome = run(*destination, observer, {&system_clock(), std::chrono::seconds(0)});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_EQ(outcome->reclaimed, 2u);
  EXPECT_TRUE(outcome->reclaim_skipped_concurrent);
  EXPECT_FALSE(outcome->reclaim_refused_stale_listing);
  EXPECT_EQ(scripted.calls(Member::Delete), planted_at) << "a delete after the lease was lost";
  EXPECT_EQ(brief(events()),
            (std::vector<std::string>{"backup_started", "backup_reclaim_lease_lost reclaimed=2",
                                      "backup_orphans_reclaimed reclaimed=2", "backup_succeeded"}));
  int left = 0;
  for (int i = 0; i < 6; ++i)
    left += present(*destination, "blobs/0" + std::to_string(i) + "/orphan");
  EXPECT_EQ(left, 4);
  EXPECT_EQ(generation_count(*destination), 1u);
  EXPECT_EQ(Lease::parse(bytes_of(stored_objects(*destination).at(".lease")))->run_id,
            "another-run");
}

TEST_F(BackupRunEdges, RunsOverAnOpenedDestination) {
  testing::TempDir folder;
  OpenedDestination plain{DestinationAccess<FolderTransport>{
      DestinationAccess<FolderTransport>::Plain{FolderTransport(folder.path(), "plain-id")}}};
  std::vector<std::string> steps;
  auto outcome = run_backup(notebook().conn(), notebook().root(), plain,
                            [&](RunStep step) { steps.emplace_back(step_name(step)); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_EQ(outcome->destination_id, "plain-id");
  EXPECT_EQ(steps.size(), 24u);
  EXPECT_EQ(steps.front(), "lock");
  EXPECT_EQ(steps.back(), "end");

  log().clear();
  OpenedDestination locked{
      DestinationAccess<FolderTransport>{DestinationAccess<FolderTransport>::Locked{
          FolderTransport(folder.path(), "plain-id"), DestinationLockedReason::no_entry}}};
  auto refused = run_backup(notebook().conn(), notebook().root(), locked);
  EXPECT_EQ(result_text(refused), "BackupEncryptionStateMismatch write");
  EXPECT_TRUE(events().empty());
}

// A folder on a drive out of file entries, its bytes free (a small file
// system of the test's own): the run's reservation finds no room, and the
// refusal says the drive has no room for new files, never figures that
// cover what the run needs. Each entry given back, the run goes through.
TEST_F(BackupRunEdges, ADriveOutOfFileEntriesIsRefusedInWordsThatNameFiles) {
  auto drive = testing::mount_small_filesystem_of(48 << 20, 1024);
  if (!drive) GTEST_SKIP() << drive.error();
  const fs::path backups = drive->root() / "backups";
  fs::create_directory(backups);
  FolderTransport folder(backups, "destination-id");
  ASSERT_TRUE(drive->fill_entries());

  auto refused = run_backup(notebook().conn(), notebook().root(), folder);
  ASSERT_EQ(result_text(refused), "DestinationInsufficientSpace destination_space");
  EXPECT_EQ(refused.error().display(), kNoRoomForFiles);
  const auto* space = refused.error().get<svc_error::DestinationInsufficientSpace>();
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->short_of, svc_error::SpaceShortOf::file_entries);
  EXPECT_EQ(space->required, required());
  EXPECT_GE(drive->available(), space->required) << "the bytes were there";
  EXPECT_EQ(brief(events()),
            (std::vector<std::string>{"backup_started", "backup_failed step=destination_space"}));
  EXPECT_EQ(testing::names_in(backups), std::vector<std::string>{});

  for (const auto& entry : fs::directory_iterator(drive->root())) {
    if (entry.path().filename().string().starts_with(".entry-")) fs::remove(entry.path());
  }
  auto outcome = run_backup(notebook().conn(), notebook().root(), folder);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
}

// A generation whose check after writing this computer could not make
// says nothing of the generation: it stays listed and committed, and the
// run answers why, with the work folder's figures for want of room. Once
// there is room, it restores file for file and verifies. The work folder
// here is on a small file system that fills once the generation is
// committed, and whose room the run's own snapshot, removed before the
// check, does not give back (the test holds it open); the check's copy then
// finds no room.
TEST_F(BackupRunEdges, ACheckWithoutRoomHereLeavesTheGenerationListed) {
  auto small = testing::mount_small_filesystem(32 << 20);
  if (!small) GTEST_SKIP() << small.error();
  auto destination = fresh();
  std::uint64_t snapshot_size = 0;
  bool filled = false;
  std::vector<UniqueFd> held;  // the run's snapshot, kept on the disk
  SvcResult<BackupRunOutcome> failed = std::unexpected(svc_error::BackupManifestMissing{});
  {
    testing::ScopedEnv cache("XDG_CACHE_HOME", small->root().c_str());
    failed = run(*destination, at(RunStep::verify_reclaim, [&] {
      auto listed = generations::list_manifests(destination->transport());
      ASSERT_TRUE(listed.has_value() && listed->size() == 1);
      snapshot_size = listed->front().manifest.snapshot.size;
      for (const auto& entry :
           fs::recursive_directory_iterator(testing::work_folder_in(small->root()))) {
        if (!entry.is_regular_file()) continue;
        held.emplace_back(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
      }
      filled = small->fill();
    }));
    held.clear();
    small->unfill();
    EXPECT_EQ(testing::work_entries(small->root()), std::vector<std::string>{})
        << "the check's copy was left behind";
  }
  ASSERT_TRUE(filled);
  ASSERT_EQ(result_text(failed), "BackupStoredUnchecked gate");
  EXPECT_EQ(brief(events()),
            (std::vector<std::string>{"backup_started", "backup_failed step=gate"}));
  const auto* unchecked = failed.error().get<svc_error::BackupStoredUnchecked>();
  ASSERT_NE(unchecked, nullptr);
  const auto listed = generations::summarise(destination->transport());
  ASSERT_TRUE(listed.has_value() && listed->size() == 1) << "the generation is taken back";
  const std::string generation = listed->front().id.value_or("legacy");
  EXPECT_EQ(unchecked->generation_id, generation);
  const std::string folder = testing::work_folder_in(small->root()).string();
  const std::string figures = "the work folder " + folder +
                              " has no room for a copy of its snapshot (" +
                              std::to_string(snapshot_size) + " bytes needed, ";
  EXPECT_TRUE(unchecked->reason.starts_with(figures)) << unchecked->reason;
  EXPECT_TRUE(failed.error().display().starts_with(
      "generation " + generation +
      " is stored at the destination but could not be checked on this computer: the work "
      "folder "))
      << failed.error().display();
  EXPECT_EQ(watermark(*destination), kCommitted);
  lease_is_gone(*destination);

  EXPECT_EQ(transfer(*destination, generation).files, notebook().source_files());
  auto verified = verify::verify_destination(destination->transport(), generation);
  ASSERT_TRUE(verified.has_value()) << verified.error().debug();
  EXPECT_EQ(verified->notebook_id, notebook().notebook_id());
}

// The check's copy cannot be made at all (the cache folder a file): the
// same answer, naming the failure, and the generation stays.
TEST_F(BackupRunEdges, ACheckWhoseCopyCannotBeMadeLeavesTheGenerationListed) {
  auto destination = fresh();
  const fs::path not_a_folder = own() / "cache-file";
  testing::write_text(not_a_folder, "a file where the cache folder should be");
  std::optional<testing::ScopedEnv> cache;
  const auto failed = run(*destination, at(RunStep::verify_reclaim, [&] {
    cache.emplace("XDG_CACHE_HOME", not_a_folder.c_str());
  }));
  cache.reset();
  ASSERT_EQ(result_text(failed), "BackupStoredUnchecked gate");
  const auto* unchecked = failed.error().get<svc_error::BackupStoredUnchecked>();
  ASSERT_NE(unchecked, nullptr);
  EXPECT_EQ(unchecked->reason,
            "a copy of its snapshot could not be written in the work folder " +
                testing::work_folder_in(not_a_folder).string() +
                ": Not a directory (os error 20). Verify it again once that is mended.");
  EXPECT_EQ(generation_count(*destination), 1u);
  EXPECT_EQ(watermark(*destination), kCommitted);
}

// A run that lost its lease at the commit takes back only its manifest:
// it committed nothing, and the watermark keeps what the run that took the
// lease committed meanwhile, though that run's manifest is not listed yet.
TEST_F(BackupRunEdges, AWithdrawalAfterALostLeaseLeavesAnotherRunsCommit) {
  auto destination = fresh();
  auto& stored = destination->plain();
  testing::ManualClock clock(std::chrono::system_clock::now());
  const auto failed = run(
      *destination,
      at(RunStep::commit,
         [&] {
           clock.advance(std::chrono::minutes(5));
           put_text(*destination, Lease::kObjectKey,
                    Lease::to_json("another-run", static_cast<std::uint64_t>(unix_seconds(clock)))
                        .value());
           // The other run reserves and commits; its manifest comes later.
           auto ordinal = reclaim_mark::reserve(stored);
           ASSERT_TRUE(ordinal.has_value()) << ordinal.error().debug();
           ASSERT_TRUE(reclaim_mark::commit_generation(stored, *ordinal).has_value());
         }),
      {&clock});
  ASSERT_EQ(result_text(failed), "BackupIo write");
  EXPECT_EQ(generation_count(*destination), 0u) << "the manifest is taken back";
  EXPECT_EQ(watermark(*destination), (ReclaimWatermark{1, 2, 2, 1}));
  EXPECT_EQ(testing::work_entries(fs::path(std::getenv("XDG_CACHE_HOME"))),
            std::vector<std::string>{})
      << "no lowering is owed";
}

// A check that found the generation's bytes wrong takes it back; with the
// lease no longer the run's, the watermark is not lowered now: the
// lowering waits in this computer's record for its next lease there, as a
// killed delete's does.
TEST_F(BackupRunEdges, AWithdrawalWithoutTheLeaseLeavesItsLoweringForTheNextLease) {
  auto destination = fresh();
  auto& transport = destination->transport();
  testing::ManualClock clock(std::chrono::system_clock::now());
  const auto failed = run(
      *destination,
      at(RunStep::verify_reclaim,
         [&] {
           auto listed = generations::list_manifests(transport);
           ASSERT_TRUE(listed.has_value() && listed->size() == 1);
           const auto& manifest = listed->front().manifest;
           ASSERT_FALSE(manifest.entries.empty());
           auto key = destination::entry_object_key(listed->front().generation_id,
                                                    manifest.entries.back().path,
                                                    destination_kind::naming_of(transport));
           ASSERT_TRUE(destination->plain().delete_object(*key).has_value());
           clock.advance(std::chrono::minutes(5));
           put_text(*destination, Lease::kObjectKey,
                    Lease::to_json("another-run", static_cast<std::uint64_t>(unix_seconds(clock)))
                        .value());
         }),
      {&clock});
  ASSERT_EQ(result_text(failed), "BackupGateFailed gate");
  EXPECT_EQ(generation_count(*destination), 0u) << "the generation is taken back";
  EXPECT_EQ(watermark(*destination), kCommitted) << "lowered without the lease";
  const fs::path cache(std::getenv("XDG_CACHE_HOME"));
  const auto kept = testing::work_entries(cache);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.front().starts_with(delete_records::kRecordPrefix)) << kept.front();
  fs::remove(testing::work_folder_in(cache) / kept.front());
}

}  // namespace qm::backup_run::backup_run_test
