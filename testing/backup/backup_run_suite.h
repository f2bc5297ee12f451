// The cases of the backup run (backup_run::run_backup) that every kind of
// destination must pass, plain and sealed: a real notebook (pages, pictures,
// a form's answers, settings) backed up, its generation verified and read
// back into an empty folder, file for file and row for row; and the files
// that change between runs each kept with its own generation. Instantiate
// the suite with a ScriptedDestination over a test destination:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, BackupRunKinds,
//                                  ScriptedDestination<FolderDestination>);
//
// The programs that instantiate it link the backup engine, the notebook
// test kit and the process test kit (the sqlite3 shell dumps databases).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/generations.h"
#include "backup/engine/reclaim.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/engine/verify.h"
#include "backup/format/lease.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "platform/clock.h"
#include "testing/backup/engine_case.h"
#include "testing/test_support.h"

namespace qm::testing {

template <class Destination>
class BackupRunKinds : public BackupRunCase<Destination> {};

TYPED_TEST_SUITE_P(BackupRunKinds);

TYPED_TEST_P(BackupRunKinds, WritesAVerifiedGenerationEqualToTheNotebook) {
  auto destination = this->fresh();
  auto& transport = destination->transport();
  auto outcome = this->run(*destination);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();

  const auto source = this->notebook().source_files();
  std::uint64_t bytes = 0;
  for (const auto& [path, content] : source) bytes += content.size();
  ASSERT_TRUE(outcome->generation_id.has_value());
  const std::string generation = *outcome->generation_id;
  EXPECT_TRUE(this->run_id_fits(*destination, outcome->run_id)) << outcome->run_id;
  EXPECT_EQ(outcome->destination_id, "destination-id");
  EXPECT_EQ(outcome->notebook_id, this->notebook().notebook_id());
  EXPECT_EQ(outcome->objects_skipped, 0u);
  const auto stored_snapshot = this->manifest(*destination, generation).snapshot;
  EXPECT_EQ(outcome->objects_written, source.size() + 1);
  EXPECT_EQ(outcome->bytes_written, bytes + stored_snapshot.size);
  EXPECT_EQ(outcome->reclaimed, 0u);
  EXPECT_FALSE(outcome->reclaim_skipped_concurrent);
  EXPECT_FALSE(outcome->reclaim_refused_stale_listing);

  auto verified = verify::verify_generation(transport, outcome->generation_id,
                                            destination_kind::naming_of(transport));
  ASSERT_TRUE(verified.has_value()) << verified.error().debug();
  EXPECT_EQ(verified->ordinal, 1u);
  EXPECT_EQ(verified->source.app_version, "0.9.3");
  EXPECT_EQ(verified->notebook_title, std::optional<std::string>(std::string(kRunNotebookTitle)));
  EXPECT_EQ(verified->encryption.has_value(), this->kSealed);

  const auto restored = this->transfer(*destination, generation);
  EXPECT_EQ(restored.files, source);
  const auto dumped = sqlite_dump(restored.database);
  EXPECT_GT(dumped.size(), 10u);
  EXPECT_TRUE(dumped == sqlite_dump(this->notebook().root() / "notebook.db"))
      << "the generation's database is not the notebook's";

  const std::string identity =
      "run_id=" + outcome->run_id +
      " destination_id=destination-id notebook_id=" + outcome->notebook_id +
      " generation_id=" + generation;
  EXPECT_EQ(this->events(),
            (std::vector<std::string>{
                "backup_started " + identity,
                "backup_succeeded " + identity +
                    " objects_written=" + std::to_string(outcome->objects_written) +
                    " objects_skipped=0 bytes_written=" + std::to_string(outcome->bytes_written) +
                    " reclaim_skipped_concurrent=false streamed=true"}));
  if constexpr (TestFixture::kSealed) {
    for (const auto& [key, body] : this->stored_objects(*destination)) {
      EXPECT_EQ(body.find(kRunNotebookTitle), std::string::npos) << "the title in " << key;
      for (const auto& picture : this->notebook().pictures()) {
        EXPECT_EQ(body.find(picture), std::string::npos) << "a picture's bytes in " << key;
      }
    }
  }
  auto watermark = reclaim_mark::load(this->stored(*destination));
  ASSERT_TRUE(watermark.has_value() && watermark->has_value());
  EXPECT_EQ(**watermark, (ReclaimWatermark{1, 1, 1, 1}));
  this->lease_is_gone(*destination);
}

// Bundle files rewritten between runs: the settings at the same size and
// at another, a form's answers. Every generation keeps its own bytes; the
// second run of an unchanged database finds its snapshot present.
TYPED_TEST_P(BackupRunKinds, EachGenerationKeepsItsOwnFiles) {
  auto destination = this->fresh();
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> generations;
  const std::vector<std::pair<std::string_view, std::string>> edits = {
      {"", ""},
      {kSettingsKey, R"({"theme":"night"})"},  // the same size as the first
      {kSettingsKey, R"({"theme":"a longer name"})"},
      {kAnswersKey, R"({"answers":{"q1":"rewritten"}})"}};
  for (const auto& [path, content] : edits) {
    if (!path.empty()) this->notebook().put(path, content);
    auto outcome = this->run(*destination);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    if (!path.empty()) {
      // Only the changed file and format.json, its generation's own, are
      // sent; the pictures and the unchanged snapshot are found present.
      EXPECT_EQ(outcome->objects_skipped, this->notebook().pictures().size() + 1) << path;
    }
    generations.emplace_back(*outcome->generation_id, this->notebook().source_files());
  }
  ASSERT_EQ(this->notebook().source_files().at(std::string(kSettingsKey)),
            R"({"theme":"a longer name"})");
  auto& transport = destination->transport();
  for (const auto& [generation, files] : generations) {
    SCOPED_TRACE(generation);
    auto verified =
        verify::verify_generation(transport, generation, destination_kind::naming_of(transport));
    ASSERT_TRUE(verified.has_value()) << verified.error().debug();
    EXPECT_EQ(this->transfer(*destination, generation).files, files);
  }
  auto listed = generations::list_with_unreadable(transport);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->readable.size(), generations.size());
  EXPECT_TRUE(listed->unreadable.empty());
}

// The generations a listing shows at `destination`.
template <class Destination>
std::size_t listed_generations(Destination& destination) {
  auto listed = generations::list_with_unreadable(destination.transport());
  if (!listed) throw std::runtime_error(listed.error().debug());
  return listed->readable.size() + listed->unreadable.size();
}

// A run whose clock moves 24 minutes at each of its steps under the lease
// lasts more than three lifetimes of the lease; it refreshes the lease as
// it goes, and another program that tries to take it at every step is
// refused each time. The clock is the test's, so nothing waits.
TYPED_TEST_P(BackupRunKinds, KeepsItsLeaseThroughARunOfThreeLifetimes) {
  using backup_run::RunStep;
  auto destination = this->fresh();
  auto& stored = this->stored(*destination);
  ManualClock clock(std::chrono::system_clock::now());
  std::vector<std::string> taken_at;  // steps where the other program got the lease
  std::chrono::minutes ran{0};
  const auto observer = [&](RunStep step) {
    if (step <= RunStep::lease || step >= RunStep::verify_reclaim) return;
    auto other = lease::acquire(stored, "another-program", clock);
    if (!other.has_value() ? !other.error().template is<svc_error::DestinationLeaseHeld>() : true) {
      taken_at.emplace_back(backup_run::step_name(step));
    }
    clock.advance(std::chrono::minutes(24));
    ran += std::chrono::minutes(24);
  };
  auto outcome = this->run(*destination, observer, {&clock, std::chrono::minutes(10)});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_GT(ran, std::chrono::hours(3));
  EXPECT_TRUE(taken_at.empty()) << "the other program took the lease at " << taken_at.front();
  auto& transport = destination->transport();
  auto verified = verify::verify_generation(transport, outcome->generation_id,
                                            destination_kind::naming_of(transport));
  EXPECT_TRUE(verified.has_value()) << verified.error().debug();
  EXPECT_EQ(this->transfer(*destination, *outcome->generation_id).files,
            this->notebook().source_files());
  EXPECT_EQ(listed_generations(*destination), 1u);
  this->lease_is_gone(*destination);
}

// Another run's lease put in place of the run's own at one of its steps,
// minutes after the run took it: the run stops at its next look at the
// lease, before its manifest is committed, with the lease's error; nothing
// of it is listed, the watermark commits nothing, and the other run's lease
// stays. The next run finds the destination as it was and reclaims what
// was left.
TYPED_TEST_P(BackupRunKinds, StopsBeforeCommittingWhenItsLeaseIsTakenOver) {
  using backup_run::RunStep;
  auto destination = this->fresh();
  auto& stored = this->stored(*destination);
  ManualClock clock(std::chrono::system_clock::now());
  for (const RunStep taken : {RunStep::bundle_files, RunStep::manifest_put, RunStep::commit}) {
    SCOPED_TRACE(std::string(backup_run::step_name(taken)));
    const auto observer = [&](RunStep step) {
      if (step != taken) return;
      clock.advance(std::chrono::minutes(3));
      auto body = Lease::to_json("another-run", static_cast<std::uint64_t>(unix_seconds(clock)));
      ASSERT_TRUE(body.has_value());
      ASSERT_TRUE(stored.put(lease::object_key(), bytes_of(*body)).has_value());
    };
    auto outcome = this->run(*destination, observer, {&clock});
    ASSERT_FALSE(outcome.has_value());
    const auto* lost = outcome.error().template get<svc_error::BackupIo>();
    ASSERT_NE(lost, nullptr) << outcome.error().debug();
    EXPECT_EQ(lost->step, "lease");
    EXPECT_NE(lost->reason.find("another-run"), std::string::npos) << lost->reason;
    EXPECT_EQ(listed_generations(*destination), 0u);
    auto watermark = reclaim_mark::load(stored);
    ASSERT_TRUE(watermark.has_value() && watermark->has_value());
    EXPECT_EQ((*watermark)->highest_committed, 0u);
    EXPECT_EQ((*watermark)->live_committed, 0u);
    auto left = stored.get(lease::object_key());
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(Lease::parse(*left)->run_id, "another-run") << "the other run's lease stays";
    ASSERT_TRUE(stored.delete_object(lease::object_key()).has_value());
  }
  auto outcome = this->run(*destination);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_FALSE(outcome->reclaim_refused_stale_listing);
  EXPECT_GT(outcome->reclaimed, 0u) << "the stopped runs' objects are reclaimed";
  EXPECT_EQ(listed_generations(*destination), 1u);
}

// Two programs that start at once both find the lease free, and the later
// put wins: here another run's lease, taken as this run took its own, is
// found by the run's first look before its manifest. The run answers that
// another backup is running, as a take a moment later would have, and
// leaves nothing listed and the other run's lease in place.
TYPED_TEST_P(BackupRunKinds, ALeaseTakenAlongsideTheRunsOwnIsAConcurrentRun) {
  using backup_run::RunStep;
  auto destination = this->fresh();
  auto& stored = this->stored(*destination);
  std::string planted;
  const auto observer = [&](RunStep step) {
    if (step != RunStep::bundle_files) return;
    planted =
        Lease::to_json("another-run", static_cast<std::uint64_t>(unix_seconds(system_clock())))
            .value();
    ASSERT_TRUE(stored.put(lease::object_key(), bytes_of(planted)).has_value());
  };
  auto outcome = this->run(*destination, observer);
  ASSERT_FALSE(outcome.has_value());
  const auto* held = outcome.error().template get<svc_error::DestinationLeaseHeld>();
  ASSERT_NE(held, nullptr) << outcome.error().debug();
  EXPECT_EQ(held->holder_run_id, "another-run");
  EXPECT_EQ(backup_run::audit_step_word(outcome.error()), "concurrent_run");
  const auto events = this->events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("backup_failed "), std::string::npos) << events.back();
  EXPECT_NE(events.back().find(" step=concurrent_run"), std::string::npos) << events.back();
  EXPECT_EQ(listed_generations(*destination), 0u);
  auto left = stored.get(lease::object_key());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(std::string(left->begin(), left->end()), planted) << "the other run's lease stays";
}

// The run's lease gone stale while it uploads (an upload of more than an
// hour between two of its looks at the lease), then taken over by another
// program, whose reclaim deletes what the run has uploaded and whose
// release leaves no lease at all: the run finds its lease gone at its next
// step and stops there, writing nothing more, with nothing of it listed.
// The next run goes through.
TYPED_TEST_P(BackupRunKinds, ARunWhoseStaleLeaseWasTakenOverLeavesNothingListed) {
  using backup_run::RunStep;
  auto destination = this->fresh();
  auto& transport = destination->transport();
  auto& stored = this->stored(*destination);
  ManualClock clock(std::chrono::system_clock::now());
  std::uint64_t reclaimed_by_other = 0;
  std::optional<std::vector<std::string>> after;  // the steps entered after the takeover
  const auto observer = [&](RunStep step) {
    if (after) after->emplace_back(backup_run::step_name(step));
    if (after || step != RunStep::snapshot_object) return;
    after.emplace();
    clock.advance(std::chrono::seconds(Lease::kLifetimeSecs + 60));
    // The other program: the stale lease taken, a reclaim, the lease let go.
    auto taken = lease::acquire(stored, "another-program", clock);
    ASSERT_TRUE(taken.has_value()) << taken.error().debug();
    auto live =
        reclaim::collect_live_keys(transport, std::nullopt, destination_kind::naming_of(transport));
    ASSERT_TRUE(live.has_value()) << live.error().debug();
    auto tally = reclaim::delete_orphans(transport, *live);
    ASSERT_TRUE(tally.has_value()) << tally.error().debug();
    reclaimed_by_other = tally->objects_removed;
    lease::release(stored, "another-program");
  };
  auto outcome = this->run(*destination, observer, {&clock, std::chrono::minutes(10)});
  ASSERT_FALSE(outcome.has_value());
  const auto* lost = outcome.error().template get<svc_error::BackupIo>();
  ASSERT_NE(lost, nullptr) << outcome.error().debug();
  EXPECT_EQ(lost->step, "lease");
  EXPECT_NE(lost->reason.find("no lease"), std::string::npos) << lost->reason;
  EXPECT_GT(reclaimed_by_other, 0u) << "the other program reclaimed the run's uploads";
  EXPECT_EQ(after, (std::optional<std::vector<std::string>>{{"end"}}));
  EXPECT_EQ(listed_generations(*destination), 0u);
  this->lease_is_gone(*destination);

  auto next = this->run(*destination);
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  auto verified = verify::verify_generation(transport, next->generation_id,
                                            destination_kind::naming_of(transport));
  EXPECT_TRUE(verified.has_value()) << verified.error().debug();
}

// A generation whose objects went missing before the run's own check: the
// run fails at its gate and takes the generation back, so that no restore
// point that cannot be restored is listed; the watermark comes down with it,
// and the next run's reclaim is not refused for it.
TYPED_TEST_P(BackupRunKinds, AGenerationThatFailsItsCheckIsNotLeftListed) {
  using backup_run::RunStep;
  auto destination = this->fresh();
  auto& transport = destination->transport();
  auto& stored = this->stored(*destination);
  const auto observer = [&](RunStep step) {
    if (step != RunStep::verify_reclaim) return;
    auto listed = generations::list_manifests(transport);
    ASSERT_TRUE(listed.has_value() && listed->size() == 1);
    const destination::GenerationId generation = listed->front().generation_id;
    const auto& entries = listed->front().manifest.entries;
    ASSERT_FALSE(entries.empty());
    auto key = destination::entry_object_key(generation, entries.back().path,
                                             destination_kind::naming_of(transport));
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(stored.delete_object(*key).has_value());
  };
  auto failed = this->run(*destination, observer);
  ASSERT_FALSE(failed.has_value());
  const auto* gate = failed.error().template get<svc_error::BackupGateFailed>();
  ASSERT_NE(gate, nullptr) << failed.error().debug();
  EXPECT_EQ(gate->step, "entries");
  EXPECT_EQ(listed_generations(*destination), 0u) << "the failed generation is taken back";
  auto watermark = reclaim_mark::load(stored);
  ASSERT_TRUE(watermark.has_value() && watermark->has_value());
  EXPECT_EQ(**watermark, (ReclaimWatermark{1, 1, 0, 0}));
  this->lease_is_gone(*destination);

  auto outcome = this->run(*destination);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_FALSE(outcome->reclaim_refused_stale_listing);
  EXPECT_EQ(listed_generations(*destination), 1u);
}

REGISTER_TYPED_TEST_SUITE_P(BackupRunKinds, WritesAVerifiedGenerationEqualToTheNotebook,
                            EachGenerationKeepsItsOwnFiles,
                            KeepsItsLeaseThroughARunOfThreeLifetimes,
                            StopsBeforeCommittingWhenItsLeaseIsTakenOver,
                            ARunWhoseStaleLeaseWasTakenOverLeavesNothingListed,
                            AGenerationThatFailsItsCheckIsNotLeftListed,
                            ALeaseTakenAlongsideTheRunsOwnIsAConcurrentRun);

}  // namespace qm::testing
