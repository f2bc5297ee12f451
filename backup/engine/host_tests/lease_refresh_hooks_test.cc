// A backup run's lease at a paired host of the test's own whose fault plan
// cuts the reply to one refresh of the lease (the host's lease put is tried
// once): the run goes on and completes, its lease written again at its next
// look, or at once after a short pause for the refreshes just before its
// manifest and its commit; a lease another run put in place of the run's
// own still ends it. The run's clock is the test's, moved past the refresh
// at one step, and moved by those pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/generations.h"
#include "backup/format/held_lease.h"
#include "backup/format/lease.h"
#include "backup/objects/errors/backup.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/planned_host.h"
#include "testing/test_support.h"

namespace qm::testing::lease_refresh_hooks_test {

using backup_run::RunStep;
using std::chrono::minutes;

constexpr std::string_view kLeasePut = "/backup/object/put/.lease";

// A host of the run's own whose replies a fault plan shapes, and a
// transport bound to a run there.
struct PlannedHostDestination {
  PlannedHost planned;
  HostTransport client = paired_transport(planned.host());

  HostTransport& transport() { return client; }
  HostTransport& plain() { return client; }
  // The lease puts that reached the host after the first `from` requests.
  std::size_t lease_puts_after(std::size_t from) const {
    const auto lines = planned.logged();
    std::size_t puts = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i]["path"].get<std::string>() == kLeasePut) ++puts;
    }
    return puts;
  }
};

class LeaseRefreshAtAHost : public BackupRunCase<PlannedHostDestination> {};

// At the bundle files the refresh is due and its reply is cut: the run goes
// on, writes the lease again at its snapshot's step, and completes with its
// generation listed.
TEST_F(LeaseRefreshAtAHost, ARefreshCutOffOnceDoesNotEndTheRun) {
  auto destination = fresh();
  ManualClock clock(std::chrono::system_clock::now());
  std::size_t planned_at = 0;
  std::size_t puts_by_snapshot = 0;
  const auto observer = [&](RunStep step) {
    if (step == RunStep::bundle_files) {
      planned_at = destination->planned.logged().size();
      destination->planned.plan(nlohmann::json::array(
          {{{"route", std::string(kLeasePut)}, {"count", 1}, {"cut_after", 0}}}));
      clock.advance(minutes(11));
    }
    if (step == RunStep::snapshot_object) {
      puts_by_snapshot = destination->lease_puts_after(planned_at);
    }
  };
  auto outcome = run(*destination, observer, {&clock, minutes(10)});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_GE(puts_by_snapshot, 2u) << "the cut refresh was not tried again";
  auto listed = generations::list_with_unreadable(destination->transport());
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_EQ(listed->readable.size(), 1u);
}

// Another run's lease found at the same refresh ends the run there, with
// the lost lease's error; nothing of it is listed and the other lease stays.
TEST_F(LeaseRefreshAtAHost, ALeaseTakenByAnotherRunStillEndsTheRun) {
  auto destination = fresh();
  ManualClock clock(std::chrono::system_clock::now());
  std::vector<std::string> steps;
  const auto observer = [&](RunStep step) {
    steps.emplace_back(backup_run::step_name(step));
    if (step != RunStep::bundle_files) return;
    // Taken well after this run's own take: a takeover, not a run that
    // started alongside this one.
    clock.advance(minutes(3));
    auto body = Lease::to_json("another-run", static_cast<std::uint64_t>(unix_seconds(clock)));
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(
        destination->client.put(lease::object_key(), backup_run::bytes_of(*body)).has_value());
    clock.advance(minutes(8));
  };
  auto outcome = run(*destination, observer, {&clock, minutes(10)});
  ASSERT_FALSE(outcome.has_value());
  const auto* lost = outcome.error().get<svc_error::BackupIo>();
  ASSERT_NE(lost, nullptr) << outcome.error().debug();
  EXPECT_EQ(lost->step, "lease");
  EXPECT_NE(lost->reason.find("another-run"), std::string::npos) << lost->reason;
  EXPECT_EQ(steps.at(steps.size() - 2), "bundle_files");
  auto listed = generations::list_with_unreadable(destination->transport());
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_TRUE(listed->readable.empty() && listed->unreadable.empty());
  auto left = destination->client.get(lease::object_key());
  ASSERT_TRUE(left.has_value()) << left.error().debug();
  EXPECT_EQ(Lease::parse(*left)->run_id, "another-run");
}

// The two refreshes that come just before the generation is written, the
// one before its manifest and the one before its commit: each is tried
// again after a short pause when the host's reply to its lease put is cut
// (the put is a POST the transport sends once), and the run completes.
TEST_F(LeaseRefreshAtAHost, AStrictRefreshCutOnceIsTriedAgain) {
  for (const RunStep strict : {RunStep::manifest_put, RunStep::commit}) {
    SCOPED_TRACE(backup_run::step_name(strict));
    auto destination = fresh();
    ManualClock clock(std::chrono::system_clock::now());
    std::vector<std::chrono::milliseconds> pauses;
    LeaseTiming timing{&clock, minutes(10)};
    timing.pause = [&](std::chrono::milliseconds pause) {
      pauses.push_back(pause);
      clock.advance(pause);
    };
    std::size_t planned_at = 0;
    const auto observer = [&](RunStep step) {
      if (step != strict) return;
      planned_at = destination->planned.logged().size();
      destination->planned.plan(nlohmann::json::array(
          {{{"route", std::string(kLeasePut)}, {"count", 1}, {"cut_after", 0}}}));
    };
    auto outcome = run(*destination, observer, timing);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
    EXPECT_GE(destination->lease_puts_after(planned_at), 2u)
        << "the cut refresh was not tried again";
    auto listed = generations::list_with_unreadable(destination->transport());
    ASSERT_TRUE(listed.has_value()) << listed.error().debug();
    EXPECT_EQ(listed->readable.size(), 1u);
  }
}

// Another run's lease found by either of those refreshes ends the run at
// once: no pause, no lease written after it, nothing of the run listed,
// the other lease left in place.
TEST_F(LeaseRefreshAtAHost, ALeaseTakenBeforeTheGenerationIsWrittenEndsTheRunAtOnce) {
  for (const RunStep strict : {RunStep::manifest_put, RunStep::commit}) {
    SCOPED_TRACE(backup_run::step_name(strict));
    auto destination = fresh();
    ManualClock clock(std::chrono::system_clock::now());
    std::vector<std::chrono::milliseconds> pauses;
    LeaseTiming timing{&clock, minutes(10)};
    timing.pause = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    std::vector<std::string> steps;
    std::size_t planted_at = 0;
    const auto observer = [&](RunStep step) {
      steps.emplace_back(backup_run::step_name(step));
      if (step != strict) return;
      // Minutes after this run's take: a takeover, not a run started
      // alongside it.
      clock.advance(minutes(3));
      auto body = Lease::to_json("another-run", static_cast<std::uint64_t>(unix_seconds(clock)));
      ASSERT_TRUE(body.has_value());
      planted_at = destination->planned.logged().size();
      ASSERT_TRUE(
          destination->client.put(lease::object_key(), backup_run::bytes_of(*body)).has_value());
    };
    auto outcome = run(*destination, observer, timing);
    ASSERT_FALSE(outcome.has_value());
    const auto* lost = outcome.error().get<svc_error::BackupIo>();
    ASSERT_NE(lost, nullptr) << outcome.error().debug();
    EXPECT_EQ(lost->step, "lease");
    EXPECT_NE(lost->reason.find("another-run"), std::string::npos) << lost->reason;
    EXPECT_EQ(steps.at(steps.size() - 2), backup_run::step_name(strict));
    EXPECT_TRUE(pauses.empty()) << "a lease found taken was tried again";
    EXPECT_EQ(destination->lease_puts_after(planted_at), 1u) << "only the other run's put";
    auto listed = generations::list_with_unreadable(destination->transport());
    ASSERT_TRUE(listed.has_value()) << listed.error().debug();
    EXPECT_TRUE(listed->readable.empty() && listed->unreadable.empty());
    auto left = destination->client.get(lease::object_key());
    ASSERT_TRUE(left.has_value()) << left.error().debug();
    EXPECT_EQ(Lease::parse(*left)->run_id, "another-run");
  }
}

}  // namespace qm::testing::lease_refresh_hooks_test
