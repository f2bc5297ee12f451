// The cases of the reclaim of unreferenced objects (reclaim::collect_live_keys,
// delete_orphans, reclaim_after_run), written once and run over every kind
// of destination, plain and sealed: instantiate the suite with a
// ScriptedDestination over a test destination.
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, ReclaimOrphans,
//                                  ScriptedDestination<FolderDestination>);
//
// Foreign objects are planted through the destination's own transport here;
// each program adds the planting its kind of destination has (files copied
// into the folder, objects put by another S3 client).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "backup/engine/delete_records.h"
#include "backup/engine/destination_lease.h"
#include "backup/engine/reclaim.h"
#include "backup/format/delete_record.h"
#include "backup/format/lease.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "platform/owned_temp.h"
#include "platform/process_identity.h"
#include "platform/work_folder.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/sealed_destination.h"
#include "testing/owned_temp_names.h"

namespace qm::testing {

namespace reclaim_suite_detail {

using destination::BackupManifest;

// "removed R bytes B unmeasured U", or the failure's display text.
inline std::string tallied(const SvcResult<ReclaimTally>& result) {
  if (!result) return result.error().display();
  return "removed " + std::to_string(result->objects_removed) + " bytes " +
         std::to_string(result->bytes_reclaimed) + " unmeasured " +
         std::to_string(result->objects_unmeasured);
}

inline std::string refused(std::uint64_t highest_seen, std::uint64_t highest_committed,
                           std::uint64_t seen_count, std::uint64_t live_committed) {
  return svc_error::BackupReclaimListingIncomplete{highest_seen, highest_committed, seen_count,
                                                   live_committed}
      .display();
}

// The reclaim events among those of the area (a remote transport records its
// own requests there too).
inline std::vector<std::string> reclaim_events(const LogCapture& log) {
  std::vector<std::string> events = leveled_events(log, "quillmark.bundle_lifecycle");
  std::erase_if(
      events, [](const std::string& e) { return e.find(" backup_reclaim") == std::string::npos; });
  return events;
}

inline std::string refused_event(std::string_view run_id, std::string_view site) {
  return "WARN backup_reclaim_refused run_id=" + std::string(run_id) +
         " destination_id=destination-id highest_seen=0 highest_committed=0 seen_count=0"
         " live_committed=0 site=" +
         std::string(site) +
         " reason=\"the destination listing could not account for every committed generation "
         "(ISS-067)\"";
}

inline ReclaimWatermark watermark(std::uint64_t committed, std::uint64_t live) {
  return {ReclaimWatermark::kFormatVersion, std::max<std::uint64_t>(committed, 1), committed, live};
}

inline const std::string kOrphanBody(1'000, 'o');

// The names of the deletes' records in the work folder.
inline std::vector<std::string> work_records() {
  std::vector<std::string> names;
  const auto root = work_root();
  if (!root || !std::filesystem::exists(*root)) return names;
  for (std::string& name : names_in(*root)) {
    if (name.starts_with(delete_records::kRecordPrefix)) names.push_back(std::move(name));
  }
  return names;
}

// The audit lines of records finished, as "LEVEL op fields".
inline std::vector<std::string> finished_events(const LogCapture& log) {
  std::vector<std::string> events = leveled_events(log, "quillmark.bundle_lifecycle");
  std::erase_if(events, [](const std::string& e) {
    return e.find(" backup_generation_delete_finished ") == std::string::npos;
  });
  return events;
}

inline std::string finished_event(std::string_view destination_id, std::string_view generation,
                                  const ReclaimWatermark& before, const ReclaimWatermark& after) {
  return "INFO backup_generation_delete_finished destination_id=" + std::string(destination_id) +
         " generation_id=" + std::string(generation) +
         " before_highest_committed=" + std::to_string(before.highest_committed) +
         " before_live_committed=" + std::to_string(before.live_committed) +
         " after_highest_committed=" + std::to_string(after.highest_committed) +
         " after_live_committed=" + std::to_string(after.live_committed);
}

// The object's bytes as text, or why the get failed.
template <BackupTransport T>
std::string get_text(T& transport, std::string_view key) {
  auto got = transport.get(key_of(std::string(key)));
  if (!got) return got.error().display();
  return std::string(got->begin(), got->end());
}

}  // namespace reclaim_suite_detail

template <class Destination>
class ReclaimOrphans : public EngineCase<Destination> {
 protected:
  using Base = EngineCase<Destination>;

  auto& writer(Destination& destination) { return destination.transport().inner(); }

  // Generation `n` of `notebook`, with `ordinal` in its manifest.
  destination::BackupManifest generation(Destination& destination, int n,
                                         std::optional<std::uint64_t> ordinal,
                                         std::string notebook = "notebook-id") {
    return this->write(destination, generation_id(n), std::move(notebook),
                       [&](destination::BackupManifest& m) { m.ordinal = ordinal; });
  }
  // An object of the layout that no manifest names, under the
  // destination's naming; its plaintext is 1000 bytes.
  ObjectKey orphan(Destination& destination, std::string_view path) {
    const ObjectKey key = this->entry_key(destination, generation_id(99), path);
    EXPECT_TRUE(put_object(writer(destination), key, reclaim_suite_detail::kOrphanBody));
    return key;
  }
  void mark(Destination& destination, const ReclaimWatermark& watermark) {
    ASSERT_TRUE(reclaim_mark::store(writer(destination), watermark));
  }
  static bool present(Destination& destination, const ObjectKey& key) {
    auto head = destination.plain().head(key);
    EXPECT_TRUE(head.has_value());
    return head && head->has_value();
  }
  // The keys every generation written by `generation` stores on its own
  // (the rest is shared by all of them).
  std::vector<ObjectKey> own_keys(Destination& destination, int n) {
    return {*destination::manifest_object_key(generation_id(n)),
            this->entry_key(destination, generation_id(n), "format.json"),
            this->entry_key(destination, generation_id(n), "attachments/trip/day-1/ticket.txt")};
  }

  SvcResult<ReclaimTally> reclaim(Destination& destination) {
    auto& transport = destination.transport();
    auto live =
        reclaim::collect_live_keys(transport, std::nullopt, destination_kind::naming_of(transport));
    if (!live) return std::unexpected(std::move(live.error()));
    return reclaim::delete_orphans(transport, *live);
  }
  SvcResult<RunReclaimOutcome> after_run(Destination& destination, int n,
                                         const destination::BackupManifest& manifest) {
    auto& transport = destination.transport();
    return reclaim::reclaim_after_run(transport, "run-" + std::to_string(n), generation_id(n),
                                      manifest, destination_kind::naming_of(transport));
  }
  std::vector<std::string> events() const { return reclaim_suite_detail::reclaim_events(log_); }
  // The watermark as stored; none when absent or unreadable.
  static std::optional<ReclaimWatermark> stored_mark(Destination& destination) {
    auto found = reclaim_mark::load(destination.plain());
    EXPECT_TRUE(found) << found.error().debug();
    return found ? *found : std::nullopt;
  }
  // The ids of the listed generations, in listing order.
  std::vector<std::string> listed(Destination& destination) {
    auto summaries = generations::summarise(destination.transport());
    EXPECT_TRUE(summaries) << summaries.error().debug();
    std::vector<std::string> ids;
    if (summaries) {
      for (const auto& summary : *summaries) ids.push_back(summary.id.value_or("legacy"));
    }
    return ids;
  }

  LogCapture log_;
};

TYPED_TEST_SUITE_P(ReclaimOrphans);

// The watermark check: what the listing shows against what was committed.
TYPED_TEST_P(ReclaimOrphans, DeletesOnlyWhenTheListingAccountsForTheCommittedGenerations) {
  using namespace reclaim_suite_detail;
  struct Case {
    std::string name;
    std::optional<ReclaimWatermark> mark;
    std::vector<std::optional<std::uint64_t>> ordinals;  // one generation each
    std::string outcome;
  };
  const std::string deleted = "removed 1 bytes 1000 unmeasured 0";
  const std::vector<Case> cases = {
      {"no watermark", std::nullopt, {1}, refused(0, 0, 0, 0)},
      {"reserved, nothing committed", watermark(0, 0), {std::nullopt}, deleted},
      {"three live, two shown", watermark(3, 3), {1, 2}, refused(2, 3, 2, 3)},
      {"three live, three shown", watermark(3, 3), {1, 2, 3}, deleted},
      {"three live, three shown past the highest", watermark(3, 3), {1, 2, 5}, deleted},
      {"highest committed 9, 8 shown", watermark(9, 2), {7, 8}, refused(8, 9, 2, 2)},
      {"unordered manifests are not counted",
       watermark(1, 1),
       {std::nullopt, std::nullopt},
       refused(0, 1, 0, 1)},
      {"unordered manifests beside the counted one", watermark(1, 1), {std::nullopt, 1}, deleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto destination = this->fresh();
    for (std::size_t i = 0; i < c.ordinals.size(); ++i) {
      this->generation(*destination, static_cast<int>(i) + 1, c.ordinals[i]);
    }
    const ObjectKey orphan = this->orphan(*destination, "blobs/zz/orphan");
    if (c.mark) this->mark(*destination, *c.mark);

    EXPECT_EQ(tallied(this->reclaim(*destination)), c.outcome);
    EXPECT_EQ(this->present(*destination, orphan), c.outcome != deleted);
    // Every generation keeps its objects, counted or not.
    for (std::size_t i = 0; i < c.ordinals.size(); ++i) {
      for (const ObjectKey& key : this->own_keys(*destination, static_cast<int>(i) + 1)) {
        EXPECT_TRUE(this->present(*destination, key)) << key.text();
      }
    }
  }
  EXPECT_EQ(this->events(), std::vector<std::string>{}) << "a refusal is the caller's to report";
}

// What no reclaim deletes: control objects, another notebook's objects,
// anything outside the layout.
TYPED_TEST_P(ReclaimOrphans, KeepsControlObjectsOtherNotebooksAndForeignObjects) {
  using namespace reclaim_suite_detail;
  auto destination = this->fresh();
  auto& plain = destination->plain();
  // At a destination with no generation.
  this->mark(*destination, watermark(0, 0));
  const std::vector<std::string> control = {".lease", ".quillmark-backup-reserve",
                                            ".quillmark-backup-destination.json"};
  for (const auto& key : control) ASSERT_TRUE(put_object(plain, ObjectKey::parse(key), "{}"));
  const ObjectKey early = this->orphan(*destination, "blobs/aa/early");
  EXPECT_EQ(tallied(this->reclaim(*destination)), "removed 1 bytes 1000 unmeasured 0");
  EXPECT_FALSE(this->present(*destination, early));

  // Another notebook's generation, and a file only it holds.
  this->generation(*destination, 1, 1, "notebook-a");
  const auto other = this->generation(*destination, 2, 2, "notebook-b");
  const ObjectKey only_b = this->entry_key(*destination, generation_id(2), "blobs/bb/only-b");
  ASSERT_TRUE(put_object(this->writer(*destination), only_b, "b's"));
  {
    auto manifest = other;
    manifest.entries.push_back({"blobs/bb/only-b", 3, sha256_hex("b's")});
    ASSERT_TRUE(put_manifest(this->writer(*destination), generation_id(2), manifest));
  }
  this->mark(*destination, watermark(2, 2));
  // Foreign objects, named like the layout's but not in it, some tiny
  // (no sealed object is that small).
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"notes/todo.txt", "milk"},
      {"photos/a.jpg", std::string(3'000, 'j')},
      {"Work.quillmark/blobs/ab/abcdef", "a user's own blob"},
      {"Work.quillmark/notebook.db", "not ours"},
      {"blobsy/x", "x"},
      {"generations.bak", "y"},
      {"manifest.json.old", "z"},
  };
  for (const auto& [key, body] : foreign) {
    ASSERT_TRUE(put_object(plain, ObjectKey::parse(key), body));
  }
  const ObjectKey blob = this->orphan(*destination, "blobs/cd/cdef01");
  const ObjectKey old_snapshot =
      this->snapshot_key(*destination, generation_id(3), std::string(64, 'e'));
  ASSERT_TRUE(put_object(this->writer(*destination), old_snapshot, kOrphanBody));

  EXPECT_EQ(tallied(this->reclaim(*destination)), "removed 2 bytes 2000 unmeasured 0");
  EXPECT_FALSE(this->present(*destination, blob));
  EXPECT_FALSE(this->present(*destination, old_snapshot));
  EXPECT_TRUE(this->present(*destination, only_b));
  for (int n : {1, 2}) {
    for (const ObjectKey& key : this->own_keys(*destination, n)) {
      EXPECT_TRUE(this->present(*destination, key)) << key.text();
    }
  }
  for (const auto& key : control) {
    EXPECT_EQ(get_text(plain, key), "{}") << key;
  }
  EXPECT_TRUE(this->present(*destination, reclaim_mark::object_key()));
  for (const auto& [key, body] : foreign) {
    EXPECT_EQ(get_text(plain, key), body) << key;
  }
}

// After a run: its own generation stays even before its manifest is listed;
// a refusal is an outcome and an event, not a failure.
TYPED_TEST_P(ReclaimOrphans, AfterARunKeepsTheRunsGenerationAndReportsARefusal) {
  using namespace reclaim_suite_detail;
  using Member = TransportMember;
  auto destination = this->fresh();
  this->generation(*destination, 1, 1);
  const ObjectKey orphan = this->orphan(*destination, "blobs/zz/orphan");
  // The run's generation 2: files and snapshot up, its manifest not listed
  // (not yet written).
  const DatabaseSnapshot taken = this->snapshot();
  auto own_files = bundle_files();
  own_files.push_back({"blobs/02/run-two", "new in run two"});
  ASSERT_TRUE(put_generation_objects(this->writer(*destination), generation_id(2),
                                     destination_kind::naming_of(destination->transport()), taken,
                                     own_files));
  const auto manifest = manifest_for(taken, own_files, "notebook-id");

  // No watermark yet: refused, reported, nothing deleted.
  auto outcome = this->after_run(*destination, 2, manifest);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, (RunReclaimOutcome{0, false, true}));
  EXPECT_TRUE(this->present(*destination, orphan));
  EXPECT_EQ(this->events(), std::vector<std::string>{refused_event("run-2", "reclaim_after_gate")});

  this->mark(*destination, watermark(1, 1));
  outcome = this->after_run(*destination, 2, manifest);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, (RunReclaimOutcome{1, false, false}));
  EXPECT_FALSE(this->present(*destination, orphan));
  for (const auto& file : own_files) {
    const ObjectKey key = this->entry_key(*destination, generation_id(2), file.path);
    EXPECT_TRUE(this->present(*destination, key)) << file.path;
  }
  EXPECT_TRUE(this->present(*destination,
                            this->snapshot_key(*destination, generation_id(2), taken.sha256)));

  // Another run's lease, ten minutes old: nothing is even listed.
  const ObjectKey later = this->orphan(*destination, "blobs/zz/later");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(
      put_object(destination->plain(), lease::object_key(),
                 Lease::to_json("run-other", static_cast<std::uint64_t>(now - 600)).value()));
  const int lists = destination->transport().calls(Member::List);
  outcome = this->after_run(*destination, 2, manifest);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, (RunReclaimOutcome{0, true, false}));
  EXPECT_EQ(destination->transport().calls(Member::List), lists);
  EXPECT_TRUE(this->present(*destination, later));
  // Its own lease does not hold the run back.
  ASSERT_TRUE(put_object(destination->plain(), lease::object_key(),
                         Lease::to_json("run-2", static_cast<std::uint64_t>(now - 600)).value()));
  outcome = this->after_run(*destination, 2, manifest);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, (RunReclaimOutcome{1, false, false}));
  EXPECT_EQ(this->events().size(), 1u) << "only the first reclaim was refused";
}

// An unreadable generation anywhere stops everything before a delete; a
// head that fails only leaves the object unmeasured.
TYPED_TEST_P(ReclaimOrphans, UnreadableGenerationsStopItAndFailedHeadsDoNot) {
  using namespace reclaim_suite_detail;
  using Member = TransportMember;
  auto destination = this->fresh();
  this->generation(*destination, 1, 1);
  this->mark(*destination, watermark(1, 1));
  const ObjectKey orphan = this->orphan(*destination, "blobs/zz/orphan");
  ASSERT_TRUE(put_object(this->writer(*destination),
                         destination::manifest_object_key(generation_id(2)), "{ not json"));
  auto tally = this->reclaim(*destination);
  ASSERT_FALSE(tally);
  EXPECT_TRUE(tally.error().template is<svc_error::BackupGenerationUnreadable>())
      << tally.error().debug();
  EXPECT_NE(tally.error().display().find("backup generation '" + generation_id(2) + "'"),
            std::string::npos)
      << tally.error().display();
  EXPECT_TRUE(this->present(*destination, orphan));

  ASSERT_TRUE(
      destination->plain().delete_object(*destination::manifest_object_key(generation_id(2))));
  destination->transport().fail_call(Member::Head, destination->transport().calls(Member::Head) + 1,
                                     svc_error::DestinationUnavailable{"down"});
  EXPECT_EQ(tallied(this->reclaim(*destination)), "removed 1 bytes 0 unmeasured 1");
  EXPECT_FALSE(this->present(*destination, orphan));
}

// The second of three deletes fails: the first stays deleted, no tally.
TYPED_TEST_P(ReclaimOrphans, AFailedDeleteEndsTheCallAndKeepsWhatWasDeleted) {
  using Member = TransportMember;
  auto destination = this->fresh();
  this->generation(*destination, 1, 1);
  this->mark(*destination, reclaim_suite_detail::watermark(1, 1));
  std::vector<ObjectKey> orphans;
  for (std::string_view path : {"blobs/o1/a", "blobs/o2/b", "blobs/o3/c"}) {
    orphans.push_back(this->orphan(*destination, path));
  }
  auto& stored = destination->stored();
  stored.reverse_listings();  // listing order, not byte order, decides
  stored.fail_call(Member::Delete, 2, svc_error::DestinationUnavailable{"refused"});
  auto tally = this->reclaim(*destination);
  ASSERT_FALSE(tally);
  EXPECT_EQ(tally.error().display(), "backup destination is unavailable: refused");
  // Keyed names sort in another order: what was listed last went first.
  std::ranges::sort(orphans, std::greater<>(), &ObjectKey::text);
  EXPECT_FALSE(this->present(*destination, orphans[0]));
  EXPECT_TRUE(this->present(*destination, orphans[1]));
  EXPECT_TRUE(this->present(*destination, orphans[2]));
  EXPECT_EQ(stored.calls(Member::Delete), 2);
}

// Under a held lease that another run's took the place of (a computer
// whose clock runs ahead finds it stale), looked at before each request:
// the reclaim stops before its next delete, its tally saying what went
// before and carrying the lease's error, and the other run's lease stays.
// A head that failed for its object alone only left that one unmeasured.
TYPED_TEST_P(ReclaimOrphans, ALostLeaseStopsItBeforeItsNextDelete) {
  using Member = TransportMember;
  auto destination = this->fresh();
  this->generation(*destination, 1, 1);
  this->mark(*destination, reclaim_suite_detail::watermark(1, 1));
  for (std::string_view path : {"blobs/o1/a", "blobs/o2/b", "blobs/o3/c", "blobs/o4/d"}) {
    this->orphan(*destination, path);
  }
  auto& transport = destination->transport();
  auto& stored = destination->stored();
  auto lease = take_lease(transport, "run-reclaiming", LeaseWork::frees_space,
                          {&system_clock(), std::chrono::seconds(0)});
  ASSERT_TRUE(lease) << lease.error().debug();
  LeaseKept<std::remove_reference_t<decltype(transport)>> kept(transport);
  kept.hold(std::move(*lease));
  auto live = reclaim::collect_live_keys(kept, std::nullopt, destination_kind::naming_of(kept));
  ASSERT_TRUE(live) << live.error().debug();
  const auto now = static_cast<std::uint64_t>(unix_seconds(system_clock()));
  const std::string other = Lease::to_json("another-run", now).value();
  transport.fail_call(Member::Head, transport.calls(Member::Head) + 1,
                      svc_error::DestinationUnavailable{"down"});
  const int deletes = stored.calls(Member::Delete);
  stored.before_call(Member::Delete, deletes + 2, [&] {
    ASSERT_TRUE(destination->plain().put(lease::object_key(), bytes_of(other)));
  });
  auto tally = reclaim::delete_orphans(kept, *live);
  kept.release();
  ASSERT_TRUE(tally) << tally.error().debug();
  EXPECT_EQ(tally->objects_removed, 2u);
  EXPECT_EQ(tally->objects_unmeasured, 1u);
  ASSERT_TRUE(tally->lease_lost);
  EXPECT_EQ(tally->lease_lost->display(),
            "backup failed during lease: the run's lease on the destination was lost to run "
            "another-run; the run stopped before its next write");
  EXPECT_EQ(stored.calls(Member::Delete), deletes + 2) << "a delete after the lease was lost";
  auto left = destination->plain().get(lease::object_key());
  ASSERT_TRUE(left) << left.error().debug();
  EXPECT_EQ(Lease::parse(*left)->run_id, "another-run") << "the other run's lease stays";
}

// After a run, under its held lease, another run's lease put in place of
// it while the reclaim lists the generations (the lease looked at before
// each request): the reclaim reads no further and deletes nothing; its
// outcome flags it skipped for another run and says on the audit trail that
// the lease was lost; the other run's lease stays.
TYPED_TEST_P(ReclaimOrphans, AfterARunALeaseLostWhileItReadsDeletesNothing) {
  using namespace reclaim_suite_detail;
  using Member = TransportMember;
  auto destination = this->fresh();
  const auto manifest = this->generation(*destination, 1, 1);
  this->mark(*destination, watermark(1, 1));
  const ObjectKey orphan = this->orphan(*destination, "blobs/zz/orphan");
  auto& transport = destination->transport();
  auto lease = take_lease(transport, "run-1", LeaseWork::brings_objects,
                          {&system_clock(), std::chrono::seconds(0)});
  ASSERT_TRUE(lease) << lease.error().debug();
  LeaseKept<std::remove_reference_t<decltype(transport)>> kept(transport);
  kept.hold(std::move(*lease));
  const auto now = static_cast<std::uint64_t>(unix_seconds(system_clock()));
  const std::string other = Lease::to_json("another-run", now).value();
  transport.before_call(Member::List, transport.calls(Member::List) + 1, [&] {
    ASSERT_TRUE(destination->plain().put(lease::object_key(), bytes_of(other)));
  });
  const int deletes = destination->stored().calls(Member::Delete);
  this->log_.clear();
  auto outcome = reclaim::reclaim_after_run(kept, "run-1", generation_id(1), manifest,
                                            destination_kind::naming_of(kept));
  kept.release();
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, (RunReclaimOutcome{0, true, false}));
  EXPECT_EQ(destination->stored().calls(Member::Delete), deletes) << "a delete or a release";
  EXPECT_TRUE(this->present(*destination, orphan));
  const auto events = this->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("WARN backup_reclaim_lease_lost run_id=run-1 "
                            "destination_id=destination-id reclaimed=0 reason=",
                            0),
            0u)
      << events[0];
  auto left = destination->plain().get(lease::object_key());
  ASSERT_TRUE(left) << left.error().debug();
  EXPECT_EQ(Lease::parse(*left)->run_id, "another-run") << "the other run's lease stays";
}

// A generation delete reads everything it needs before its manifest goes:
// stopped anywhere before that delete, it leaves the generation, the
// watermark and the work folder as they were; the same delete, once
// possible, goes through and lowers the watermark to what remains.
TYPED_TEST_P(ReclaimOrphans, AGenerationDeleteStoppedBeforeItsManifestGoesChangesNothing) {
  using namespace reclaim_suite_detail;
  using Member = TransportMember;
  enum class Stop { other_unreadable, watermark_unreadable, manifest_delete_fails };
  const std::vector<std::pair<std::string, Stop>> cases = {
      {"another generation unreadable", Stop::other_unreadable},
      {"the watermark does not read", Stop::watermark_unreadable},
      {"the manifest's delete fails", Stop::manifest_delete_fails},
  };
  for (const auto& [name, stop] : cases) {
    SCOPED_TRACE(name);
    auto destination = this->fresh();
    this->generation(*destination, 1, 1);
    this->generation(*destination, 2, 2);
    this->mark(*destination, watermark(2, 2));
    const ObjectKey orphan = this->orphan(*destination, "blobs/zz/orphan");
    const ObjectKey unreadable = *destination::manifest_object_key(generation_id(3));
    auto& plain = destination->plain();
    switch (stop) {
      case Stop::other_unreadable:
        ASSERT_TRUE(put_object(this->writer(*destination), unreadable, "{ not a manifest"));
        break;
      case Stop::watermark_unreadable:
        ASSERT_TRUE(put_object(plain, reclaim_mark::object_key(), "{ not a watermark"));
        break;
      case Stop::manifest_delete_fails:
        destination->stored().fail_call(Member::Delete,
                                        destination->stored().calls(Member::Delete) + 1,
                                        svc_error::DestinationUnavailable{"stopped"});
        break;
    }
    const std::string mark_before = get_text(plain, reclaim_mark::object_key().text());
    const auto listed_before = this->listed(*destination);
    auto& transport = destination->transport();
    auto deleted =
        reclaim::delete_generation(transport, destination::GenerationId(generation_id(2)));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(get_text(plain, reclaim_mark::object_key().text()), mark_before);
    EXPECT_EQ(this->listed(*destination), listed_before);
    for (const ObjectKey& key : this->own_keys(*destination, 2)) {
      EXPECT_TRUE(this->present(*destination, key)) << key.text();
    }
    EXPECT_TRUE(this->present(*destination, orphan));
    EXPECT_EQ(work_records(), std::vector<std::string>{}) << "nothing recorded is left";

    // Possible again: the same delete goes through.
    if (stop == Stop::other_unreadable) {
      ASSERT_TRUE(plain.delete_object(unreadable));
    }
    if (stop == Stop::watermark_unreadable) this->mark(*destination, watermark(2, 2));
    auto again = reclaim::delete_generation(transport, destination::GenerationId(generation_id(2)));
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_TRUE(again->reclaim) << again->reclaim.error().debug();
    EXPECT_TRUE(again->lowered);
    EXPECT_EQ(this->listed(*destination), std::vector<std::string>{generation_id(1)});
    EXPECT_EQ(this->stored_mark(*destination),
              (std::optional<ReclaimWatermark>{{ReclaimWatermark::kFormatVersion, 2, 1, 1}}));
    for (const ObjectKey& key : this->own_keys(*destination, 2)) {
      EXPECT_FALSE(this->present(*destination, key)) << key.text();
    }
    for (const ObjectKey& key : this->own_keys(*destination, 1)) {
      EXPECT_TRUE(this->present(*destination, key)) << key.text();
    }
    EXPECT_FALSE(this->present(*destination, orphan));
    EXPECT_EQ(work_records(), std::vector<std::string>{});
  }
}

// Once the manifest is gone the generation is gone; a failed lowering leaves
// the watermark where it was, above the listing, never below it, so a later
// reclaim is refused rather than trusting a listing that may miss a
// generation; the delete's record stays for a lease after this process.
TYPED_TEST_P(ReclaimOrphans, AFailedLoweringLeavesTheWatermarkAboveAndItsRecord) {
  using namespace reclaim_suite_detail;
  using Member = TransportMember;
  auto destination = this->fresh();
  this->generation(*destination, 1, 1);
  this->generation(*destination, 2, 2);
  this->mark(*destination, watermark(2, 2));
  const ObjectKey orphan = this->orphan(*destination, "blobs/zz/orphan");
  auto& transport = destination->transport();
  transport.fail_call(Member::Put, transport.calls(Member::Put) + 1,
                      svc_error::DestinationUnavailable{"stopped"});
  auto deleted = reclaim::delete_generation(transport, destination::GenerationId(generation_id(2)));
  ASSERT_TRUE(deleted) << "the generation is gone: " << deleted.error().debug();
  ASSERT_FALSE(deleted->reclaim);
  EXPECT_FALSE(deleted->lowered) << "the lowering stopped, and no reclaim was tried";
  EXPECT_EQ(deleted->reclaim.error().display(), "backup destination is unavailable: stopped");
  EXPECT_EQ(this->listed(*destination), std::vector<std::string>{generation_id(1)});
  EXPECT_EQ(this->stored_mark(*destination), (std::optional<ReclaimWatermark>{watermark(2, 2)}));
  EXPECT_TRUE(this->present(*destination, orphan));
  EXPECT_EQ(tallied(this->reclaim(*destination)), refused(1, 2, 1, 2));

  const std::vector<std::string> left = work_records();
  ASSERT_EQ(left.size(), 1u);
  const std::filesystem::path path = *work_root() / left.front();
  const ProcessIdentity self = this_process();
  EXPECT_EQ(DeleteRecord::from_json(read_text(path)),
            (DeleteRecord{1, destination_kind::destination_id_of(transport), generation_id(2),
                          self.pid, self.started, 2, 2, 1, 1}));
  std::filesystem::remove(path);
}

// This computer's next lease at a destination finishes the records of its
// deletes whose process is gone: it lowers the watermark only when the
// manifest is gone and the watermark has not moved since, to the recorded
// counts with what the destination holds now as a floor (a generation
// committed since may have left the counts as they were), writes that on the
// audit trail, and leaves alone what is not its to settle.
TYPED_TEST_P(ReclaimOrphans, TheNextLeaseFinishesTheRecordsOfKilledDeletes) {
  using namespace reclaim_suite_detail;
  using Member = TransportMember;
  // The committed counts as a record holds them: highest, then live.
  struct Counts {
    std::uint64_t highest;
    std::uint64_t live;
  };
  struct Case {
    std::string name;
    std::vector<int> generations;  // written, each with its number as ordinal
    ReclaimWatermark mark;
    ReclaimWatermark after;
    int deleted = 2;           // the generation the record is of
    Counts stored = {3, 3};    // the watermark the delete read
    Counts recorded = {3, 2};  // what it saw without the generation
    // Each one planted: "gone", "live", "elsewhere" (another destination's),
    // "other computer", "unreadable".
    std::vector<std::string> records = {"gone"};
    std::optional<Member> fails = std::nullopt;  // the stored layer's next call of it fails
    bool record_stays = false;
  };
  const std::vector<Case> cases = {
      {.name = "the manifest gone, the watermark as recorded: lowered to the record",
       .generations = {1, 3},
       .mark = watermark(3, 3),
       .after = watermark(3, 2)},
      {.name = "the manifest gone, a generation committed since that left the counts as they "
               "were: lowered no further than the generations there",
       .generations = {1, 2},
       .mark = watermark(3, 2),
       .after = {ReclaimWatermark::kFormatVersion, 3, 2, 2},
       .deleted = 3,
       .stored = {3, 2},
       .recorded = {1, 1}},
      {.name = "the manifest gone, fewer generations read now than the record saw: lowered to "
               "the record, never below",
       .generations = {1},
       .mark = watermark(3, 3),
       .after = watermark(3, 2)},
      {.name = "the manifest still there: the delete never happened",
       .generations = {1, 2, 3},
       .mark = watermark(3, 3),
       .after = watermark(3, 3)},
      {.name = "the watermark moved since: left above",
       .generations = {1, 3, 4},
       .mark = watermark(4, 4),
       .after = watermark(4, 4)},
      {.name = "records not this lease's to settle: a delete still running, another "
               "destination's, another computer's: left alone",
       .generations = {1, 3},
       .mark = watermark(3, 3),
       .after = watermark(3, 3),
       .records = {"live", "elsewhere", "other computer"},
       .record_stays = true},
      {.name = "a record that does not read: removed, nothing lowered",
       .generations = {1, 3},
       .mark = watermark(3, 3),
       .after = watermark(3, 3),
       .records = {"unreadable"}},
      {.name = "the destination does not answer: kept for the next lease",
       .generations = {1, 3},
       .mark = watermark(3, 3),
       .after = watermark(3, 3),
       .fails = Member::Head,
       .record_stays = true},
      {.name = "the generations cannot be listed again: kept for the next lease",
       .generations = {1, 3},
       .mark = watermark(3, 3),
       .after = watermark(3, 3),
       .fails = Member::List,
       .record_stays = true},
  };
  // A process id above any the system hands out: a process that is gone.
  const ProcessIdentity gone{std::uint64_t{1} << 40, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto destination = this->fresh();
    for (int n : c.generations) this->generation(*destination, n, static_cast<std::uint64_t>(n));
    this->mark(*destination, c.mark);
    auto& transport = destination->transport();
    const std::string destination_id = destination_kind::destination_id_of(transport);
    // The record planted as `kind` names it; answers its path.
    const auto plant = [&](const std::string& kind) {
      const ProcessIdentity owner = kind == "live"             ? this_process()
                                    : kind == "other computer" ? ended_process()
                                                               : gone;
      const DeleteRecord record{
          1,
          kind == "elsewhere" ? std::string("another-destination") : destination_id,
          generation_id(c.deleted),
          owner.pid,
          owner.started,
          c.stored.highest,
          c.stored.live,
          c.recorded.highest,
          c.recorded.live};
      std::filesystem::path path;
      if (kind == "unreadable" || kind == "other computer") {
        path =
            *work_root() / (kind == "unreadable"
                                ? owned_temp::stem(delete_records::kRecordPrefix, gone) + "AbCd12"
                                : foreign_temp_name(delete_records::kRecordPrefix));
        std::filesystem::create_directories(path.parent_path());
        write_text(path, kind == "unreadable" ? "{\"destination_id\": " : record.to_json());
      } else {
        auto held = delete_records::write(record);
        EXPECT_TRUE(held);
        if (held) path = held->path();
        if (held) held->keep();
      }
      return path;
    };
    std::vector<std::filesystem::path> paths;
    for (const std::string& kind : c.records) paths.push_back(plant(kind));
    sweep_stale_work();
    for (const auto& path : paths) {
      ASSERT_TRUE(std::filesystem::exists(path)) << "the work folder's sweep is not the record's";
    }
    if (c.fails) {
      destination->stored().fail_call(*c.fails, destination->stored().calls(*c.fails) + 1,
                                      svc_error::DestinationUnavailable{"down"});
    }
    this->log_.clear();
    {
      auto lease = take_lease(transport, "run-next", LeaseWork::brings_objects);
      ASSERT_TRUE(lease) << lease.error().debug();
    }
    EXPECT_EQ(this->stored_mark(*destination), std::optional<ReclaimWatermark>{c.after});
    for (const auto& path : paths) {
      EXPECT_EQ(std::filesystem::exists(path), c.record_stays) << path.filename();
    }
    std::vector<std::string> expected_events;
    if (c.after != c.mark) {
      expected_events.push_back(
          finished_event(destination_id, generation_id(c.deleted), c.mark, c.after));
    }
    EXPECT_EQ(finished_events(this->log_), expected_events);
    if (c.fails) {
      auto lease = take_lease(transport, "run-after", LeaseWork::brings_objects);
      ASSERT_TRUE(lease) << lease.error().debug();
      lease->release();
      EXPECT_EQ(this->stored_mark(*destination), std::optional<ReclaimWatermark>{watermark(3, 2)});
      EXPECT_FALSE(std::filesystem::exists(paths.front()));
      EXPECT_EQ(finished_events(this->log_),
                std::vector<std::string>{finished_event(destination_id, generation_id(c.deleted),
                                                        c.mark, watermark(3, 2))});
    }
    for (const auto& path : paths) std::filesystem::remove(path);
  }
}

REGISTER_TYPED_TEST_SUITE_P(ReclaimOrphans,
                            DeletesOnlyWhenTheListingAccountsForTheCommittedGenerations,
                            KeepsControlObjectsOtherNotebooksAndForeignObjects,
                            AfterARunKeepsTheRunsGenerationAndReportsARefusal,
                            UnreadableGenerationsStopItAndFailedHeadsDoNot,
                            AFailedDeleteEndsTheCallAndKeepsWhatWasDeleted,
                            ALostLeaseStopsItBeforeItsNextDelete,
                            AfterARunALeaseLostWhileItReadsDeletesNothing,
                            AGenerationDeleteStoppedBeforeItsManifestGoesChangesNothing,
                            AFailedLoweringLeavesTheWatermarkAboveAndItsRecord,
                            TheNextLeaseFinishesTheRecordsOfKilledDeletes);

}  // namespace qm::testing
