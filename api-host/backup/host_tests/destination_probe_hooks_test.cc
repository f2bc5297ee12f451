// The connection test of a saved paired host whose replies a fault plan
// shapes, with the host's request log as the witness of what reached it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api-host/backup/destination_dispatch.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/planned_host.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_probe_hooks_test {

using nlohmann::json;
using qm::testing::destination_events;

// A host of its own with a fault plan and a request log, saved as a
// destination whose secret is stored only when a case asks.
using DestinationProbeFaults = qm::testing::SavedPlannedHost;

TEST_F(DestinationProbeFaults, WithoutAStoredSecretNothingReachesTheHost) {
  qm::testing::LogCapture log;
  auto unpaired = test_connection(saved_.session(), id_, {});
  ASSERT_TRUE(unpaired.has_value()) << unpaired.error().message;
  ASSERT_TRUE(unpaired->problem.has_value());
  EXPECT_EQ(std::get<HostProblem>(*unpaired->problem).problem, HostProblemKind::not_paired);
  EXPECT_TRUE(logged().empty());

  // The log is live: once the secret is there, the one head arrives, under
  // the test's run id ("test-<pid>-<nanoseconds>", in 100 ns units).
  store_secret();
  log.clear();
  auto paired = test_connection(saved_.session(), id_, {});
  ASSERT_TRUE(paired.has_value() && paired->reachable);
  const std::string run = qm::testing::log_field(destination_events(log).at(0), "run_id");
  EXPECT_TRUE(run.starts_with("test-" + std::to_string(::getpid()) + "-")) << run;
  EXPECT_TRUE(run.ends_with("00")) << run;
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/backup/object/head/.quillmark-backup-destination.json");
  EXPECT_EQ(lines[0]["run"], run);
}

TEST_F(DestinationProbeFaults, AHostThatStallsBeforeItsHeadTimesOut) {
  store_secret();
  plan(json::array({{{"route", "/backup/object/head/"}, {"stall_before_head_ms", 3000}}}));
  HostTiming timing;
  timing.limits.attempt = std::chrono::milliseconds(300);
  timing.limits.overall = std::chrono::milliseconds(600);
  timing.limits.attempts = 1;
  qm::testing::LogCapture log;
  auto answer = test_connection(saved_.session(), id_, {}, timing);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_FALSE(answer->reachable);
  ASSERT_TRUE(answer->problem.has_value());
  EXPECT_EQ(std::get<HostProblem>(*answer->problem).problem, HostProblemKind::timed_out);
  EXPECT_TRUE(answer->message.starts_with("That computer started to answer and then stopped."))
      << answer->message;
  const auto events = destination_events(log);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(qm::testing::log_field(events[1], "problem"), "timed_out");
  EXPECT_NE(events[1].find("WARN backup_destination_tested "), std::string::npos);
}

}  // namespace qm::destination_dispatch::destination_probe_hooks_test
