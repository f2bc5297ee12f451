// Process-level tests of `delete_backup_generation` and
// `reconcile_reclaim_mark`: the real `quillmark --headless` against a folder
// destination whose generations the test wrote behind the program's back,
// the way a backup run leaves them (the engine's test kit), with the
// folder's files measured with stat and the remaining generations verified
// with the engine afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/engine/verify.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/lease.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/transport/folder_transport.h"
#include "platform/clock.h"
#include "platform/sha256.h"
#include "testing/backup/backup_folder_case.h"
#include "testing/backup/kill_rounds.h"
#include "testing/backup/written_generation.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"
#include "testing/undeletable_file.h"
#include "testing/work_folder.h"

namespace qm::desktop::backup_delete_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

constexpr std::string_view kNotebookA = "notebook-a";
constexpr std::string_view kNotebookB = "notebook-b";
constexpr std::string_view kReserve = ".quillmark-backup-reserve";

// The size of a file as stat reads it; -1 when it is not there.
std::int64_t stat_size(const fs::path& path) {
  // A failed stat gives -1 rather than 0, so a missing file stays distinct from an empty one.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Every file below `folder`, relative, with the SHA-256 of its bytes; the
// identity marker and the space reserve, which the program's first open
// writes, left out.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // Two of these maps are equal only when the same paths hold the same bytes, which is how the
  // tests show that a refusal added, removed or changed nothing. The lease and the reclaim
  // watermark are not left out, so a test that expects either of them to change has to allow for
  // it in its comparison.
  for (auto& [path, bytes] : testing::files_below(folder)) {
    if (path == ".quillmark-backup-destination.json" || path == kReserve) continue;
    files.emplace(path, sha256_hex(bytes));
  }
  return files;
}

// The events of the two commands and of the reclaim refusal, in the order
// the trail holds them, as "op fields"; a rebuilt mark, written under the
// generic warning target, as "audit_failed op fields".
std::vector<std::string> command_events(const fs::path& data_home) {
  static const std::set<std::string, std::less<>> kOps = {
      "backup_generation_deleted", "backup_generation_delete_failed", "backup_reclaim_refused",
      "backup_reclaim_mark_rebuild_intent", "backup_reclaim_mark_rebuilt"};
  std::vector<std::string> events;
  std::istringstream trail(testing::audit_trail(data_home));
  for (std::string line; std::getline(trail, line);) {
    const std::string event = testing::audit_event(line);
    // The first word of an event is its op; with no blank in the event, `find` gives npos and the
    // whole event is compared. Events with other ops are dropped, so an empty result means only
    // that none of these five occurred.
    if (!kOps.contains(event.substr(0, event.find(' ')))) continue;
    // The target stands in the trail's line and not in the event cut out of it, so it is looked
    // for in the line and carried over as a prefix.
    const bool generic = line.find(" quillmark.audit_failed") != std::string::npos;
    events.push_back(generic ? "audit_failed " + event : event);
  }
  return events;
}

// The whole error answer for a refusal that has nothing to do with a locked destination, hence the
// null `locked_reason`. ordered_json keeps its keys in insertion order and compares objects in
// that order, so the order here is part of what is expected.
Json failure(std::string_view step, std::string_view message) {
  return Json{{"step", step}, {"message", message}, {"locked_reason", nullptr}};
}

// The whole answer of a delete that went through. `removed` counts the manifest as well, while
// `bytes` covers only the objects reclaimed after it: a generation that shares all its objects
// gives 1 and 0. The library compares an integer with a float by value, so a double here matches
// either form in the answer.
Json deletion(std::uint32_t removed, double bytes, std::uint32_t unmeasured, bool refused) {
  return Json{{"objects_removed", removed},
              {"bytes_reclaimed", bytes},
              {"objects_unmeasured", unmeasured},
              {"reclaim_refused_stale_listing", refused}};
}

using BackupDeleteHeadlessTest = testing::BackupFolderCase;

// One program takes four deletes in turn: A's only generation (refused), B's second, B's third,
// and B's fourth, which by then is B's only one (refused). "Last" is judged per notebook, so A's
// single generation is protected although B has three beside it.
TEST_F(BackupDeleteHeadlessTest,
       ANotebooksLastGenerationStaysAndTheOthersGiveBackWhatOnlyTheyUsed) {
  write(1, kNotebookA, 1);
  const auto b2 = write(2, kNotebookB, 2);
  const auto b3 = write(3, kNotebookB, 3);
  write(4, kNotebookB, 4);
  // The arguments are the highest reserved ordinal, the highest committed ordinal and the number
  // of live generations. They match the four generations written above, across both notebooks, so
  // the watermark accounts for everything the listing shows and the reclaim is not refused.
  put_watermark(4, 4, 4);
  put(Lease::kObjectKey, "not a lease");  // unreadable: taken over and removed
  testing::write_text(folder_ / "notes.txt", "the user's own file");
  Headless app(data_.path());

  const std::string a1 = testing::generation_id(1);
  // Taken with the unreadable lease still in the folder, so the lease is the one difference
  // expected after the refusal.
  const auto before_refusal = files_of(folder_);
  EXPECT_EQ(app.err("delete_backup_generation", delete_req(a1)),
            failure("last_generation", "'" + a1 +
                                           "' is the only backup of this notebook at this "
                                           "destination and cannot be deleted"));
  auto after_refusal = files_of(folder_);
  auto expected_after_refusal = before_refusal;
  expected_after_refusal.erase(std::string(Lease::kObjectKey));  // released, not restored
  EXPECT_EQ(after_refusal, expected_after_refusal);

  // B's second generation: its manifest, and its format file, blob and
  // snapshot, which no other generation references.
  std::int64_t own_bytes = 0;
  for (const fs::path& file : own_objects(2, b2)) {
    // The assertion rules out the -1 of a missing file and an empty file, so the sum below is made
    // of real sizes.
    ASSERT_GT(stat_size(file), 0) << file;
    own_bytes += stat_size(file);
  }
  // A fresh snapshot, because the refused delete has already removed the lease.
  const auto before = files_of(folder_);
  EXPECT_EQ(app.ok("delete_backup_generation", delete_req(testing::generation_id(2))),
            deletion(5, double(own_bytes), 0, false));
  auto expected_left = before;
  expected_left.erase("generations/" + testing::generation_id(2) + "/manifest.json");
  for (const fs::path& file : own_objects(2, b2)) {
    expected_left.erase(fs::relative(file, folder_).string());
  }
  auto left = files_of(folder_);
  // The delete lowers the watermark, so its file differs before and after. It is taken out of both
  // maps here and its values are checked on their own below. What remains in the comparison
  // includes the user's `notes.txt`, which has to survive the reclaim.
  left.erase(".quillmark-backup-reclaim.json");
  expected_left.erase(".quillmark-backup-reclaim.json");
  EXPECT_EQ(left, expected_left);
  // `files_of` leaves out the marker and the reserve, and the watermark was just erased from both
  // maps, so the comparison above cannot notice if one of the three is gone.
  for (std::string_view control : {".quillmark-backup-destination.json",
                                   ".quillmark-backup-reclaim.json", ".quillmark-backup-reserve"}) {
    EXPECT_TRUE(fs::exists(folder_ / control)) << control;
  }
  // The live count drops from 4 to 3. The highest committed ordinal stays 4, since generation 4 is
  // still there, and the highest reserved one stays 4 as well.
  EXPECT_EQ(watermark(), (ReclaimWatermark{1, 4, 4, 3}));
  EXPECT_EQ(verify_listed(),
            (std::vector<std::string>{a1, testing::generation_id(3), testing::generation_id(4)}));

  // An id in capitals finds its generation; then B is down to one.
  std::int64_t third_bytes = 0;
  for (const fs::path& file : own_objects(3, b3)) third_bytes += stat_size(file);
  std::string upper = testing::generation_id(3);
  std::ranges::transform(upper, upper.begin(), [](char c) { return char(std::toupper(c)); });
  // The answer is the same as for the usual spelling, and the trail, checked at the end, names the
  // generation by its usual id and not by the capitals sent.
  EXPECT_EQ(app.ok("delete_backup_generation", delete_req(upper)),
            deletion(5, double(third_bytes), 0, false));
  const std::string b4 = testing::generation_id(4);
  EXPECT_EQ(app.err("delete_backup_generation", delete_req(b4)),
            failure("last_generation", "'" + b4 +
                                           "' is the only backup of this notebook at this "
                                           "destination and cannot be deleted"));
  // A's generation was never at risk from B's deletes: both notebooks end with exactly one that
  // verifies.
  EXPECT_EQ(verify_listed(), (std::vector<std::string>{a1, b4}));
  EXPECT_FALSE(fs::exists(folder_ / Lease::kObjectKey));

  // The next three build the expected trail lines. A refusal quotes the same message as the error
  // answer, and a delete repeats the answer's four figures, with the bytes as a whole number.
  const std::string at = "destination_id=" + destination_id() + " generation_id=";
  const auto refused = [&](const std::string& id) {
    return "backup_generation_delete_failed " + at + id + " reason=\"'" + id +
           "' is the only backup of this notebook at this destination and cannot be deleted\"";
  };
  const auto deleted = [&](const std::string& id, std::int64_t bytes) {
    return "backup_generation_deleted " + at + id +
           " objects_removed=5 bytes_reclaimed=" + std::to_string(bytes) +
           " objects_unmeasured=0 reclaim_refused_stale_listing=false";
  };
  // The trail is read while the program is still running, so an event has to be on disk by then
  // and not only at exit. The events stand in the order of the commands.
  EXPECT_EQ(
      command_events(data_.path()),
      (std::vector<std::string>{refused(a1), deleted(testing::generation_id(2), own_bytes),
                                deleted(testing::generation_id(3), third_bytes), refused(b4)}));
  EXPECT_EQ(app.finish(), 0);
}

// Generation 2 is written with generation 1's objects, so each object it references is still
// needed once it is gone. Only the manifest may go, which gives one object removed and no bytes
// reclaimed.
TEST_F(BackupDeleteHeadlessTest, AGenerationThatSharesEverythingFreesNothingButItsManifest) {
  write(1, kNotebookA, 1);
  write(2, kNotebookA, 2, /*shared_with=*/1);
  put_watermark(2, 2, 2);
  Headless app(data_.path());
  const auto before = files_of(folder_);
  EXPECT_EQ(app.ok("delete_backup_generation", delete_req(testing::generation_id(2))),
            deletion(1, 0.0, 0, false));
  auto left = files_of(folder_);
  left.emplace("generations/" + testing::generation_id(2) + "/manifest.json",
               before.at("generations/" + testing::generation_id(2) + "/manifest.json"));
  left.erase(".quillmark-backup-reclaim.json");
  auto expected = before;
  expected.erase(".quillmark-backup-reclaim.json");
  EXPECT_EQ(left, expected);
  // Generation 1 is what remains, so the highest committed ordinal and the live count both fall
  // from 2 to 1. The reserved ordinal stays 2, so ordinal 2 is not handed out a second time.
  EXPECT_EQ(watermark(), (ReclaimWatermark{1, 2, 1, 1}));
  EXPECT_EQ(app.finish(), 0);
}

// With no watermark there is nothing to check the listing against, so the delete still succeeds
// but reclaims nothing: one object removed (the manifest), no bytes, and the refusal flag set.
TEST_F(BackupDeleteHeadlessTest, WithoutAWatermarkTheManifestGoesAndTheRefusalIsReportedFirst) {
  write(1, kNotebookA, 1);
  const auto second = write(2, kNotebookA, 2);
  Headless app(data_.path());
  EXPECT_EQ(app.ok("delete_backup_generation", delete_req(testing::generation_id(2))),
            deletion(1, 0.0, 0, true));
  EXPECT_FALSE(fs::exists(folder_ / "generations" / testing::generation_id(2) / "manifest.json"));
  // The objects only generation 2 used stay behind as leftovers. A later delete can take them once
  // a rebuild has written a watermark.
  for (const fs::path& file : own_objects(2, second)) EXPECT_TRUE(fs::exists(file)) << file;
  // The delete does not write a watermark of its own making; that is left to
  // `reconcile_reclaim_mark`.
  EXPECT_EQ(watermark(), std::nullopt);
  // The refusal comes before the deletion in the trail. Its figures are all 0 because there was no
  // watermark, and its `run_id` is empty.
  EXPECT_EQ(command_events(data_.path()),
            (std::vector<std::string>{
                "backup_reclaim_refused run_id= destination_id=" + destination_id() +
                    " highest_seen=0 highest_committed=0 seen_count=0 live_committed=0"
                    " site=delete_generation reason=\"the destination listing could not account"
                    " for every committed generation (ISS-067)\"",
                "backup_generation_deleted destination_id=" + destination_id() +
                    " generation_id=" + testing::generation_id(2) +
                    " objects_removed=1 bytes_reclaimed=0 objects_unmeasured=0"
                    " reclaim_refused_stale_listing=true"}));
  EXPECT_EQ(app.finish(), 0);
}

// The number given to `put_foreign_lease` is the lease's age in seconds: at 600 the lease still
// holds the destination, at 7200 it is stale and is taken over.
TEST_F(BackupDeleteHeadlessTest, AnotherRunsLiveLeaseRefusesAndAStaleOneIsTakenOver) {
  write(1, kNotebookA, 1);
  write(2, kNotebookA, 2);
  put_watermark(2, 2, 2);
  put_foreign_lease(600);
  Headless app(data_.path());
  // The foreign lease is part of this snapshot, so the comparison after the refusal also shows
  // that the other run's lease was left in place.
  const auto before = files_of(folder_);
  const Json refused = app.err("delete_backup_generation", delete_req(testing::generation_id(2)));
  EXPECT_EQ(refused["step"], "concurrent_run") << refused.dump();
  // The text stops after "60" so that the age may grow while the program starts: anything from 600
  // to 609 seconds matches.
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with(
      "another backup is already running against this destination (run other-run, 60"))
      << refused.dump();
  auto after = files_of(folder_);
  EXPECT_EQ(after, before);
  // A delete that never got the lease leaves no event, unlike one refused while holding it, which
  // is recorded as failed.
  EXPECT_EQ(command_events(data_.path()), std::vector<std::string>{});

  put_foreign_lease(2 * 3600);
  // The same running program asks again. Five objects removed means that the full delete went
  // through, reclaim included, and the lease it took over is gone afterwards.
  EXPECT_EQ(
      app.ok("delete_backup_generation", delete_req(testing::generation_id(2)))["objects_removed"],
      5);
  EXPECT_FALSE(fs::exists(folder_ / Lease::kObjectKey));
  EXPECT_EQ(app.finish(), 0);
}

// Two refusals with the same step but at different moments. An id that does not parse is refused
// without an event; one that parses but matches nothing is looked up under the lease and leaves a
// failed event.
TEST_F(BackupDeleteHeadlessTest, BadAndUnknownIdsAreRefusedTheUnknownUnderTheLease) {
  write(1, kNotebookA, 1);
  write(2, kNotebookA, 2);
  put_watermark(2, 2, 2);
  Headless app(data_.path());
  const auto before = files_of(folder_);
  EXPECT_EQ(app.err("delete_backup_generation", delete_req("LEGACY")),
            failure("generation_not_found",
                    "backup generation identifier is invalid: generation id is not a UUID"));
  EXPECT_EQ(command_events(data_.path()), std::vector<std::string>{});
  // Well formed, but no generation 9 was written.
  const std::string unknown = testing::generation_id(9);
  const std::string message =
      "this destination holds no complete backup generation '" + unknown + "'";
  EXPECT_EQ(app.err("delete_backup_generation", delete_req(unknown)),
            failure("generation_not_found", message));
  EXPECT_EQ(command_events(data_.path()),
            (std::vector<std::string>{
                "backup_generation_delete_failed destination_id=" + destination_id() +
                " generation_id=" + unknown + " reason=\"" + message + "\""}));
  // The snapshot was taken with no lease in the folder, so equality also shows that the lease
  // taken for the unknown id was released.
  auto after = files_of(folder_);
  EXPECT_EQ(after, before);
  EXPECT_EQ(app.finish(), 0);
}

// The delete asks for generation 2, which can be read, yet the error names generation 3: one
// unreadable manifest anywhere at the destination stops a delete of any other generation. The
// watermark counts the third generation too, so it is not what causes the refusal.
TEST_F(BackupDeleteHeadlessTest, AnotherNotebooksUnreadableManifestStopsTheDeleteBeforeAnything) {
  write(1, kNotebookA, 1);
  write(2, kNotebookA, 2);
  put_watermark(3, 3, 3);
  const std::string other = testing::generation_id(3);
  put("generations/" + other + "/manifest.json", "{ not a manifest");
  Headless app(data_.path());
  const auto before = files_of(folder_);
  const Json failed = app.err("delete_backup_generation", delete_req(testing::generation_id(2)));
  EXPECT_EQ(failed["step"], "generation_unreadable") << failed.dump();
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("backup generation '" + other +
                                                               "' cannot be read: "))
      << failed.dump();
  auto after = files_of(folder_);
  EXPECT_EQ(after, before) << "the generation and the watermark are left as they were";
  EXPECT_EQ(app.finish(), 0);
}

// The generation's manifest cannot be deleted, as a failing disk or a
// read-only share leaves it: the delete answers an error and leaves the
// generations, the watermark and the work folder as they were; once the
// file can go, the same delete goes through and lowers the watermark to
// what remains.
TEST_F(BackupDeleteHeadlessTest, AManifestThatCannotBeDeletedLeavesEverythingUntilItCan) {
  write(1, kNotebookA, 1);
  const auto second = write(2, kNotebookA, 2);
  put_watermark(2, 2, 2);
  const std::string id = testing::generation_id(2);
  testing::UndeletableFile stuck(folder_ / "generations" / id / "manifest.json");
  // Where the test's user can delete the file whatever is done to it, the failure cannot be
  // brought about, so the test is skipped rather than passed.
  if (!stuck.made()) GTEST_SKIP() << "no file can be made undeletable here";
  Headless app(data_.path());
  // What the listing shows (with no notebook open, as other notebooks').
  const auto listed = [&] {
    std::vector<std::string> ids;
    const Json listing =
        app.ok("list_backup_generations", testing::req({{"destination", destination()}}));
    for (const Json& g : listing["other_notebooks"]["generations"]) ids.push_back(g["id"]);
    // Sorted so that the comparison depends on which generations are listed and not on their
    // order.
    std::ranges::sort(ids);
    return ids;
  };
  const std::vector<std::string> both = {testing::generation_id(1), id};
  EXPECT_EQ(listed(), both);
  const auto before = files_of(folder_);

  const Json failed = app.err("delete_backup_generation", delete_req(id));
  EXPECT_EQ(failed["step"], "destination_unavailable") << failed.dump();
  auto after = files_of(folder_);
  EXPECT_EQ(after, before) << "the generations and the watermark are left as they were";
  // The manifest is still there, so the watermark must still count it: a live count of 1 beside
  // two listed generations would not fit the folder.
  EXPECT_EQ(watermark(), (ReclaimWatermark{1, 2, 2, 2}));
  EXPECT_EQ(listed(), both);
  // A delete keeps its record in this work folder. An empty folder shows that the failed delete
  // left no record for a later lease to finish, which would lower the watermark for a generation
  // that still exists.
  EXPECT_EQ(testing::work_entries(data_.path() / "cache"), std::vector<std::string>{});

  stuck.release();
  // The same program retries without a restart, so the failed attempt must not have left it
  // holding anything that blocks the second one.
  const Json deleted = app.ok("delete_backup_generation", delete_req(id));
  EXPECT_EQ(deleted["reclaim_refused_stale_listing"], false) << deleted.dump();
  EXPECT_EQ(watermark(), (ReclaimWatermark{1, 2, 1, 1}));
  EXPECT_EQ(verify_listed(), std::vector<std::string>{testing::generation_id(1)});
  for (const fs::path& file : own_objects(2, second)) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_EQ(testing::work_entries(data_.path() / "cache"), std::vector<std::string>{});
  EXPECT_EQ(app.finish(), 0);
}

// The encryption declaration, added once the generations are in place, is what makes the
// destination locked. The refusal comes before a lease or an event is written, and unlike the
// other errors here its `locked_reason` is a string.
TEST_F(BackupDeleteHeadlessTest, ALockedDestinationIsRefusedBeforeAnythingIsTouched) {
  write(1, kNotebookA, 1);
  write(2, kNotebookA, 2);
  put(EncryptionDeclaration::kObjectKey, testing::test_declaration());
  Headless app(data_.path());
  const auto before = files_of(folder_);
  const Json locked = app.err("delete_backup_generation", delete_req(testing::generation_id(2)));
  EXPECT_EQ(locked["step"], "destination_locked") << locked.dump();
  EXPECT_TRUE(locked["locked_reason"].is_string()) << locked.dump();
  auto after = files_of(folder_);
  EXPECT_EQ(after, before);
  EXPECT_EQ(command_events(data_.path()), std::vector<std::string>{});
  EXPECT_EQ(app.finish(), 0);
}

using BackupReconcileHeadlessTest = testing::BackupFolderCase;

// Builds the answer of a rebuild from figures given in the order of `keys`: three before, three
// after, then the highest ordinal and the count observed. There are eight keys, so `figures` must
// not hold more than eight.
Json rebuild_reply(std::vector<double> figures) {
  const char* keys[] = {"before_highest_reserved", "before_highest_committed",
                        "before_live_committed",   "after_highest_reserved",
                        "after_highest_committed", "after_live_committed",
                        "observed_highest",        "observed_count"};
  Json reply = Json::object();
  for (std::size_t i = 0; i < figures.size(); ++i) reply[keys[i]] = figures[i];
  return reply;
}

TEST_F(BackupReconcileHeadlessTest, AnUnconfirmedListingIsRefusedBeforeTheDestinationIsOpened) {
  // A folder that does not exist: opening the destination would have to fail or create it. The
  // refusal comes with neither, and the folder is still absent afterwards.
  const fs::path absent = store_.path() / "nowhere";
  Headless app(data_.path());
  const Json req = testing::req({{"destination", {{"kind", "path"}, {"path", absent.string()}}},
                                 {"listing_asserted_complete", false}});
  const Json refused = app.err("reconcile_reclaim_mark", req);
  EXPECT_EQ(refused, failure("encryption_state_mismatch",
                             "the reclaim mark can only be rebuilt from an enumeration you have"
                             "                       confirmed is complete"));
  // Pins the run of blanks inside the message: 65 characters up to "have", 23 blanks and the 21 of
  // "confirmed is complete" make 109.
  EXPECT_EQ(refused["message"].get<std::string>().size(), 109u);
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_EQ(command_events(data_.path()), std::vector<std::string>{});
  EXPECT_EQ(app.finish(), 0);
}

// The rule behind the table: the new committed ordinal is the highest one observed, the new live
// count is the number of manifests that carry an ordinal, and the reserved ordinal is the larger
// of the stored one and the highest observed. So 12, 12, 7 with ordinals 3, 5 and 9 becomes 12, 9,
// 3, while a stored 12 with ordinal 20 becomes 20. The reserved ordinal is never lowered, because
// an ordinal below it may already have been handed out.
TEST_F(BackupReconcileHeadlessTest, TheMarkIsRebuiltFromWhatTheListingShows) {
  struct Case {
    std::string name;
    std::optional<ReclaimWatermark> stored;
    std::vector<std::uint64_t> ordinals;  // 0: a manifest without one
    // In the order of `rebuild_reply`; the expected trail below picks its figures out of this by
    // index.
    std::vector<double> reply;
    ReclaimWatermark written;
  };
  const Case cases[] = {
      {"nothing at all", std::nullopt, {}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0}},
      {"no mark yet", std::nullopt, {3, 5, 9}, {0, 0, 0, 9, 9, 3, 9, 3}, {1, 9, 9, 3}},
      {"committed lowered",
       ReclaimWatermark{1, 12, 12, 7},
       {3, 5, 9},
       {12, 12, 7, 12, 9, 3, 9, 3},
       {1, 12, 9, 3}},
      {"reserved raised",
       ReclaimWatermark{1, 12, 12, 1},
       {20},
       {12, 12, 1, 20, 20, 1, 20, 1},
       {1, 20, 20, 1}},
      {"no ordinals",
       ReclaimWatermark{1, 12, 8, 4},
       {0, 0},
       {12, 8, 4, 12, 0, 0, 0, 0},
       {1, 12, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so no mark, lease or generation of the case before
    // can affect the figures.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    int n = 0;
    for (std::uint64_t ordinal : c.ordinals) {
      ++n;
      // Odd numbers go to A and even ones to B, so the live count runs across notebooks: 3, 5 and
      // 9 give A two generations and B one, and a count of 3. Generations after the first share
      // its objects, as a rebuild looks at manifests only for its figures.
      write(n, n % 2 ? kNotebookA : kNotebookB, ordinal, n > 1 ? 1 : 0);
    }
    if (c.stored)
      put_watermark(c.stored->highest_reserved, c.stored->highest_committed,
                    c.stored->live_committed);
    // A data folder per case, so the trail read below holds this case's events alone.
    testing::TempDir data;
    Headless app(data.path());
    EXPECT_EQ(app.ok("reconcile_reclaim_mark", reconcile_req(true)), rebuild_reply(c.reply));
    EXPECT_EQ(watermark(), c.written);
    EXPECT_FALSE(fs::exists(folder_ / Lease::kObjectKey));
    const auto& r = c.reply;
    // Goes through an integer because `std::to_string` of the double 9 would give "9.000000".
    const auto number = [](double d) { return std::to_string(std::uint64_t(d)); };
    // The intent, with the old figures and what was observed, comes before the event that reports
    // the result. The second event names its fields in another order than the answer does, hence
    // the indexes 2, 5, 3, 4.
    EXPECT_EQ(command_events(data.path()),
              (std::vector<std::string>{
                  "backup_reclaim_mark_rebuild_intent destination_id=" + destination_id() +
                      " listing_asserted_complete=true before_highest_reserved=" + number(r[0]) +
                      " before_highest_committed=" + number(r[1]) +
                      " before_live_committed=" + number(r[2]) +
                      " observed_highest=" + number(r[6]) + " observed_count=" + number(r[7]),
                  "audit_failed backup_reclaim_mark_rebuilt destination_id=" + destination_id() +
                      " listing_asserted_complete=true before_live_committed=" + number(r[2]) +
                      " after_live_committed=" + number(r[5]) + " after_highest_reserved=" +
                      number(r[3]) + " after_highest_committed=" + number(r[4])}));
    EXPECT_EQ(app.finish(), 0);
  }
}

TEST_F(BackupReconcileHeadlessTest, ALockedDestinationOrAnotherRunsLeaseLeavesTheMarkAlone) {
  write(1, kNotebookA, 1);
  // Deliberately unlike the folder, which holds one generation with ordinal 1: a rebuild that went
  // ahead would write {1, 5, 1, 1}, so an unchanged mark shows that none did.
  put_watermark(5, 5, 5);
  put_foreign_lease(60);
  Headless app(data_.path());
  const Json held = app.err("reconcile_reclaim_mark", reconcile_req(true));
  EXPECT_EQ(held["step"], "concurrent_run") << held.dump();
  EXPECT_EQ(watermark(), (ReclaimWatermark{1, 5, 5, 5}));

  // The live lease has to go first, so that the second refusal can only come from the declaration.
  fs::remove(folder_ / Lease::kObjectKey);
  put(EncryptionDeclaration::kObjectKey, testing::test_declaration());
  const auto before = files_of(folder_);
  const Json locked = app.err("reconcile_reclaim_mark", reconcile_req(true));
  EXPECT_EQ(locked["step"], "destination_locked") << locked.dump();
  EXPECT_EQ(files_of(folder_), before);
  // Neither refusal got as far as the intent event.
  EXPECT_EQ(command_events(data_.path()), std::vector<std::string>{});
  EXPECT_EQ(app.finish(), 0);
}

// The way back from a missing watermark: the first delete reclaims nothing, the rebuild writes a
// mark from the two generations left, and the next delete finds a listing it can account for.
TEST_F(BackupReconcileHeadlessTest, AfterARebuildTheNextDeleteReclaimsAgain) {
  write(1, kNotebookA, 1);
  write(2, kNotebookA, 2);
  const auto third = write(3, kNotebookA, 3);
  Headless app(data_.path());
  EXPECT_EQ(app.ok("delete_backup_generation",
                   delete_req(testing::generation_id(1)))["reclaim_refused_stale_listing"],
            true);
  // Generations 2 and 3 remain, so the rebuilt mark counts 2 live, with 3 as the highest ordinal.
  EXPECT_EQ(app.ok("reconcile_reclaim_mark", reconcile_req(true))["after_live_committed"], 2.0);
  const Json reclaimed = app.ok("delete_backup_generation", delete_req(testing::generation_id(3)));
  EXPECT_EQ(reclaimed["reclaim_refused_stale_listing"], false) << reclaimed.dump();
  // The first generation's leftovers go with the third's own objects.
  EXPECT_EQ(reclaimed["objects_removed"], 9) << reclaimed.dump();
  for (const fs::path& file : own_objects(3, third)) EXPECT_FALSE(fs::exists(file)) << file;
  // Only generation 2 remains, so the committed ordinal is 2 and the live count 1, while the
  // reserved ordinal stays at 3.
  EXPECT_EQ(watermark(), (ReclaimWatermark{1, 3, 2, 1}));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::backup_delete_headless_test
