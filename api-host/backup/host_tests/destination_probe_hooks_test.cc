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
#include "records/reply.h"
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

// The host's refusals for space, each in the test's own words: out of space
// with the figures the host sent; a pairing it could not record, forgotten
// on this computer (entry and secret), with what to do.
TEST_F(DestinationProbeFaults, TheHostsSpaceRefusalsAreToldInTheTestsOwnWords) {
  struct Case {
    int status;
    std::string body;
    HostProblemKind problem;
    std::string audit_word;
    std::string message;
    bool forgotten;
  };
  const std::string out_of_space =
      "That computer answered, but it is out of space for backups. Free some space there, then "
      "try again.";
  const std::vector<Case> cases = {
      {507, R"({"code":"insufficient_space","required":0,"available":4096})",
       HostProblemKind::insufficient_space, "insufficient_space",
       "That computer answered, but it is out of space for backups: 4096 bytes available. Free "
       "some space there, then try again.",
       false},
      {507, R"({"code":"insufficient_space","required":150,"available":0})",
       HostProblemKind::insufficient_space, "insufficient_space",
       "That computer answered, but it is out of space for backups: 0 bytes available, 150 "
       "needed. Free some space there, then try again.",
       false},
      // A write that found no room for new files: its figures cover the
      // request and are not told.
      {507,
       R"({"code":"insufficient_space","required":150,"available":4096,"short_of":"file_entries"})",
       HostProblemKind::insufficient_space, "insufficient_space",
       "That computer answered, but it has no room for new files for backups (its file system is "
       "out of file entries or was full when written). Free up space there, then try again.",
       false},
      {507, "{}", HostProblemKind::insufficient_space, "insufficient_space", out_of_space, false},
      {507, R"({"code":"pairing_not_recorded"})", HostProblemKind::pairing_not_recorded,
       "pairing_not_recorded",
       "That computer is out of space, so it could not record this pairing, and this computer "
       "has forgotten it. Pair again from its screen once it has space.",
       true},
      {500, R"({"code":"pairing_not_recorded"})", HostProblemKind::pairing_not_recorded,
       "pairing_not_recorded",
       "That computer could not record this pairing, so this computer has forgotten it. Pair "
       "again from its screen \u2014 if this keeps happening, look at the host's log there.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const std::string id =
        saved_.add(destination::HostLocation{planned_.host().address(), planned_.host().pin_hex()});
    ASSERT_TRUE(saved_.session().credential_store().set_host_secret(
        id, planned_.host().details().shared_secret().bytes()));
    plan(
        json::array({{{"route", "/backup/object/head/"}, {"status", c.status}, {"body", c.body}}}));
    qm::testing::LogCapture log;
    auto answer = test_connection(saved_.session(), id, {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(answer->reachable);
    ASSERT_TRUE(answer->problem.has_value());
    EXPECT_EQ(std::get<HostProblem>(*answer->problem).problem, c.problem);
    EXPECT_EQ(answer->message, c.message);
    const std::string reply = records::write_reply(*answer);
    EXPECT_NE(reply.find(R"("problem":{"kind":"host","problem":")" + c.audit_word + "\"}"),
              std::string::npos)
        << reply;

    const auto events = destination_events(log);
    ASSERT_EQ(events.size(), c.forgotten ? 3u : 2u) << ::testing::PrintToString(events);
    EXPECT_EQ(qm::testing::log_field(events.back(), "problem"), c.audit_word);
    EXPECT_EQ(saved_.entry(id).has_value(), !c.forgotten);
    const auto secret = saved_.session().credential_store().get_host_secret(id);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->has_value(), !c.forgotten);
    if (!c.forgotten) continue;
    const std::string run = qm::testing::log_field(events[0], "run_id");
    EXPECT_EQ(events[1],
              "WARN backup_destination_pairing_forgotten run_id=" + run + " entry_id=" + id +
                  " kind=quillmark_host out_of_space=" + (c.status == 507 ? "true" : "false") +
                  " entry_removed=true host_pairing_forgotten=true");
  }
}

}  // namespace qm::destination_dispatch::destination_probe_hooks_test
