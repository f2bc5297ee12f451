// The backup run against the object store of the tests, plain and sealed,
// each case a fresh bucket; the transport's bound run id names the run, and
// no space is asked of a store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "backup/engine/generations.h"
#include "backup/format/held_lease.h"
#include "backup/transport/s3_error.h"
#include "testing/backup/backup_run_suite.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing {

using RunMotoKinds = ::testing::Types<ScriptedDestination<MotoPathStyle>,
                                      ScriptedDestination<SealedDestination<MotoVirtualHosted>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Moto, BackupRunKinds, RunMotoKinds);

template <class Destination>
class ThrottledLeaseRefresh : public BackupRunCase<Destination> {};
TYPED_TEST_SUITE(ThrottledLeaseRefresh, RunMotoKinds);

// The store answers the lease's put just before the manifest, or just
// before the commit, with SlowDown once the transport's own attempts are
// spent (the error the transport makes of that answer): the refresh is
// tried again after a short pause, and the run completes with its
// generation listed and its lease let go.
TYPED_TEST(ThrottledLeaseRefresh, AStrictRefreshThrottledOnceDoesNotEndTheRun) {
  using backup_run::RunStep;
  using Member = TransportMember;
  constexpr std::string_view kSlowDown = "<Error><Code>SlowDown</Code></Error>";
  const SvcFileError throttled = s3_error::to_service_error(
      ObjectStoreResponse{503, {}, std::vector<std::uint8_t>(kSlowDown.begin(), kSlowDown.end())},
      ".lease");
  for (const RunStep strict : {RunStep::manifest_put, RunStep::commit}) {
    SCOPED_TRACE(backup_run::step_name(strict));
    auto destination = this->fresh();
    auto& stored = destination->stored();  // the layer that holds the lease
    std::vector<std::chrono::milliseconds> pauses;
    LeaseTiming timing;
    timing.pause = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    const auto observer = [&](RunStep step) {
      // The refresh's get comes first; its put is the layer's next.
      if (step == strict) stored.fail_call(Member::Put, stored.calls(Member::Put) + 1, throttled);
    };
    auto outcome = this->run(*destination, observer, timing);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
    auto listed = generations::list_with_unreadable(destination->transport());
    ASSERT_TRUE(listed.has_value()) << listed.error().debug();
    EXPECT_EQ(listed->readable.size(), 1u);
    this->lease_is_gone(*destination);
  }
}

}  // namespace qm::testing
