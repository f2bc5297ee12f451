#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace qm::thread_test {
namespace {

TEST(Thread, RunsTheBodyWithTheChosenStackAndJoins) {
  std::size_t stack = 0;
  auto thread = Thread::start(2 * 1024 * 1024, [&stack] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_GE(stack, 2u * 1024 * 1024);
  thread->join();  // a second join returns at once
}

TEST(Thread, AnExceptionLeavingTheBodyEndsOnlyTheThread) {
  std::atomic<bool> ran{false};
  auto thread = Thread::start(64 * 1024, [&ran] {
    ran = true;
    throw std::runtime_error("fault inside the body");
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_TRUE(ran.load());
}

TEST(Thread, AMovedThreadIsJoinedThroughItsNewOwner) {
  std::atomic<int> runs{0};
  auto started = Thread::start(64 * 1024, [&runs] { ++runs; });
  ASSERT_TRUE(started.has_value());
  Thread moved = std::move(*started);
  moved.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, ARefusedStartAnswersEagainAndNeverRunsTheBody) {
  refuse_thread_starts(true);
  bool ran = false;
  auto thread = Thread::start(64 * 1024, [&ran] { ran = true; });
  refuse_thread_starts(false);
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error(), EAGAIN);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qm::thread_test
