// LeaseKeeper: the lease kept from a thread of its own while a transfer
// lasts, one thread for many transfers, its first failure answered in place
// of the transfer's outcome.
#include "backup/format/lease_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "errors/backup_io.h"

namespace qm {
namespace {

using std::chrono::milliseconds;

SvcFileError lost_lease() { return svc_error::BackupIo{"lease", "taken by another run"}; }

// Runs `transfer` while a keeper of its own keeps the lease of `keeping`.
template <class F>
auto during_own_keeper(const LeaseKeeping& keeping, F&& transfer) {
  LeaseKeeper keeper(keeping);
  return keeper.during(transfer);
}

// A transfer that lasts until the keeper has kept the lease `times` times
// (or a second has passed), answering `answer`.
auto lasting_until(const std::atomic<int>& kept, int times, SvcResult<std::uint64_t> answer) {
  return [&kept, times, answer] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (kept < times && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return answer;
  };
}

TEST(LeaseKeeper, KeepsTheLeaseWhileATransferLastsAndAnswersItsOutcome) {
  std::atomic<int> kept = 0;
  const LeaseKeeping keeping{[&kept] {
                               ++kept;
                               return SvcResult<void>{};
                             },
                             milliseconds(5)};
  auto moved = during_own_keeper(keeping, lasting_until(kept, 3, 42u));
  ASSERT_TRUE(moved.has_value()) << moved.error().debug();
  EXPECT_EQ(*moved, 42u);
  EXPECT_GE(kept.load(), 3) << "the lease was not kept while the transfer lasted";
}

TEST(LeaseKeeper, ATransferShorterThanTheWatchKeepsNothing) {
  std::atomic<int> kept = 0;
  const LeaseKeeping keeping{[&kept] {
                               ++kept;
                               return SvcResult<void>{};
                             },
                             std::chrono::hours(1)};
  auto moved = during_own_keeper(keeping, [] { return SvcResult<void>{}; });
  EXPECT_TRUE(moved.has_value());
  EXPECT_EQ(kept.load(), 0);
}

// The first failure ends the keeping and replaces the transfer's outcome,
// a success or a failure of its own alike.
TEST(LeaseKeeper, AFailureToKeepTheLeaseIsAnsweredInPlaceOfTheTransfers) {
  for (const bool transfer_failed : {false, true}) {
    SCOPED_TRACE(transfer_failed);
    std::atomic<int> kept = 0;
    const LeaseKeeping keeping{[&kept]() -> SvcResult<void> {
                                 ++kept;
                                 return std::unexpected(lost_lease());
                               },
                               milliseconds(5)};
    SvcResult<std::uint64_t> answer = 7u;
    if (transfer_failed) answer = std::unexpected(svc_error::BackupIo{"write", "the line broke"});
    // Lasts a good while after the first keep: no second one comes.
    auto moved = during_own_keeper(keeping, [&] {
      lasting_until(kept, 1, answer)();
      std::this_thread::sleep_for(milliseconds(50));
      return answer;
    });
    ASSERT_FALSE(moved.has_value());
    const auto* io = moved.error().get<svc_error::BackupIo>();
    ASSERT_NE(io, nullptr) << moved.error().debug();
    EXPECT_EQ(io->step, "lease");
    EXPECT_EQ(kept.load(), 1) << "the keeper went on after the lease was lost";
  }
}

// The keeper sets its stop the moment a `keep` fails, while the transfer
// still runs, so that the transfer can end at its next piece rather than at
// its end; a keeper whose every `keep` passes never sets it.
TEST(LeaseKeeper, AFailureToKeepSetsTheStopWhileTheTransferRuns) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost);
    std::atomic<int> kept = 0;
    const LeaseKeeping keeping{[&]() -> SvcResult<void> {
                                 ++kept;
                                 if (lost) return std::unexpected(lost_lease());
                                 return {};
                               },
                               milliseconds(5)};
    LeaseKeeper keeper(keeping);
    bool stopped_while_moving = false;
    // Until the stop, or three keeps (five seconds at most).
    auto moved = keeper.during([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!keeper.stop().is_set() && kept < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      stopped_while_moving = keeper.stop().is_set();
      return SvcResult<std::uint64_t>{5u};
    });
    EXPECT_EQ(stopped_while_moving, lost);
    EXPECT_EQ(moved.has_value(), !lost);
    EXPECT_EQ(kept.load() == 1, lost) << "kept " << kept.load() << " times";
    EXPECT_EQ(keeper.stop().is_set(), lost);
  }
}

// One keeper for many transfers: one thread, started at the first, that
// still keeps the lease through a long transfer after many short ones; once
// it has failed, later transfers answer its failure without running.
TEST(LeaseKeeper, OneKeeperServesManyTransfersFromOneThread) {
  std::atomic<int> kept = 0;
  std::atomic<bool> lost = false;
  std::mutex mutex;
  std::set<std::thread::id> threads;  // where `keep` ran
  const LeaseKeeping keeping{[&]() -> SvcResult<void> {
                               {
                                 const std::lock_guard lock(mutex);
                                 threads.insert(std::this_thread::get_id());
                               }
                               ++kept;
                               if (lost) return std::unexpected(lost_lease());
                               return {};
                             },
                             milliseconds(5)};
  LeaseKeeper keeper(keeping);
  for (std::uint64_t i = 0; i < 500; ++i) {
    auto moved = keeper.during([i] { return SvcResult<std::uint64_t>{i}; });
    ASSERT_TRUE(moved.has_value()) << moved.error().debug();
    EXPECT_EQ(*moved, i);
  }
  const int before = kept.load();
  auto moved = keeper.during(lasting_until(kept, before + 3, 9u));
  ASSERT_TRUE(moved.has_value()) << moved.error().debug();
  EXPECT_GE(kept.load(), before + 3) << "the lease was not kept while the long transfer lasted";

  lost = true;
  auto failed = keeper.during(lasting_until(kept, kept.load() + 1, 10u));
  ASSERT_FALSE(failed.has_value());
  bool ran = false;
  auto after = keeper.during([&ran] {
    ran = true;
    return SvcResult<std::uint64_t>{11u};
  });
  ASSERT_FALSE(after.has_value());
  EXPECT_FALSE(ran) << "a transfer ran after the lease was lost";
  ASSERT_NE(after.error().get<svc_error::BackupIo>(), nullptr) << after.error().debug();
  EXPECT_FALSE(keeper.finish().has_value());
  EXPECT_EQ(threads.size(), 1u) << "the lease was kept from more than one thread";
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace qm
