#include "desktop/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

namespace qm::desktop {
namespace {

// Sets its flag when destroyed: shows that a job's captured state went away.
struct DestroyFlag {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  DestroyFlag() = default;
  DestroyFlag(DestroyFlag&& other) noexcept : flag(std::move(other.flag)) {}
  ~DestroyFlag() {
    if (flag) flag->store(true);
  }
};

TEST(ThreadPoolTest, RunsJobsAndKeepsGoingAfterAJobThrows) {
  ThreadPool pool({"test-pool", 2, 2});
  DestroyFlag guard;
  auto destroyed = guard.flag;
  pool.submit([g = std::move(guard)] { throw std::runtime_error("boom"); });
  std::promise<int> done;
  pool.submit([&] { done.set_value(42); });
  EXPECT_EQ(done.get_future().get(), 42);
  pool.stop();
  EXPECT_TRUE(destroyed->load());  // the throwing job's state was released
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(ThreadPoolTest, StopDropsQueuedJobsWithoutRunningThem) {
  ThreadPool pool({"test-pool", 1, 1});
  std::latch started(1);
  std::promise<void> release;
  pool.submit([&, f = release.get_future().share()] {
    started.count_down();
    f.wait();
  });
  started.wait();
  std::atomic<bool> ran{false};
  DestroyFlag guard;
  auto destroyed = guard.flag;
  pool.submit([&, g = std::move(guard)] { ran = true; });

  std::thread stopper([&] { pool.stop(); });
  // The queued job is destroyed by stop() even while the running one waits.
  while (!destroyed->load()) std::this_thread::yield();
  release.set_value();
  stopper.join();
  EXPECT_FALSE(ran.load());

  // After stop, a submitted job is destroyed at once.
  DestroyFlag late;
  auto late_destroyed = late.flag;
  pool.submit([&, g = std::move(late)] { ran = true; });
  EXPECT_TRUE(late_destroyed->load());
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPoolTest, BlockingPoolGrowsWhileEveryThreadIsBusyUpToItsCap) {
  ThreadPool pool({"test-blocking", 0, 3});
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::latch all_started(3);
  for (int i = 0; i < 3; ++i) {
    pool.submit([&, gate] {
      all_started.count_down();
      gate.wait();
    });
  }
  all_started.wait();  // three jobs at once: three threads
  EXPECT_EQ(pool.thread_count(), 3u);
  std::promise<void> fourth;
  pool.submit([&] { fourth.set_value(); });
  EXPECT_EQ(pool.thread_count(), 3u);  // capped: the fourth waits in the queue
  release.set_value();
  fourth.get_future().get();
}

TEST(RuntimeTest, HasAtLeastTwoWorkersAndAnEmptyBlockingPool) {
  Runtime runtime;
  EXPECT_GE(runtime.workers().thread_count(), 2u);
  EXPECT_EQ(runtime.blocking().thread_count(), 0u);
}

}  // namespace
}  // namespace qm::desktop
