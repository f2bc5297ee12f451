#include "desktop/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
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

// Jobs that must run at the same time to end: each waits (a bounded time)
// for all to have started.
class Meeting {
 public:
  explicit Meeting(int expected) : expected_(expected) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    if (++arrived_ == expected_) all_.notify_all();
    return all_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  int arrived_ = 0;
  const int expected_;
};

// A thread lingering after a job takes the next itself; a second job queued
// with it still goes to another thread rather than waiting behind it.
TEST(ThreadPoolTest, JobsQueuedWhileAThreadLingersRunSideBySide) {
  ThreadPool pool({"test-linger", 2, 2, std::chrono::seconds(30)});
  for (int round = 0; round < 3; ++round) {
    std::promise<void> first;
    pool.submit([&] { first.set_value(); });
    first.get_future().get();
    Meeting meeting(2);
    std::promise<bool> a, b;
    pool.submit([&] { a.set_value(meeting.arrive_and_wait()); });
    pool.submit([&] { b.set_value(meeting.arrive_and_wait()); });
    EXPECT_TRUE(a.get_future().get()) << "round " << round;
    EXPECT_TRUE(b.get_future().get()) << "round " << round;
  }
}

// Stopping ends a thread's lingering: stop does not wait it out.
TEST(ThreadPoolTest, StopEndsTheLingering) {
  ThreadPool pool({"test-linger", 1, 1, std::chrono::seconds(120)});
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  ran.get_future().get();
  auto stopped = std::async(std::launch::async, [&] { pool.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(RuntimeTest, HasAtLeastTwoWorkersAndAnEmptyBlockingPool) {
  Runtime runtime;
  EXPECT_GE(runtime.workers().thread_count(), 2u);
  EXPECT_EQ(runtime.blocking().thread_count(), 0u);
}

}  // namespace
}  // namespace qm::desktop
