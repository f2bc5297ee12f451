#include "desktop/reader_turns.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm::desktop::reader_turns_test {

using namespace std::chrono_literals;

// A hand-off timer that fires when the test says so, and only while set.
class ManualTimer final : public HandOffTimer {
 public:
  ManualTimer() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ManualTimer() override { ::close(fd_); }
  ManualTimer(const ManualTimer&) = delete;
  ManualTimer& operator=(const ManualTimer&) = delete;

  void set(std::chrono::microseconds after) override {
    std::lock_guard lock(mu_);
    set_ = after.count() > 0;
    if (set_) {
      last_setting_ = after;
    } else {
      (void)take_expiry();
    }
  }
  int fd() const override { return fd_; }
  bool take_expiry() override {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) > 0;
  }

  // Fires it; false when it was not set.
  bool fire() {
    std::lock_guard lock(mu_);
    if (!set_) return false;
    set_ = false;
    const std::uint64_t one = 1;
    return ::write(fd_, &one, sizeof one) == sizeof one;
  }
  std::chrono::microseconds last_setting() {
    std::lock_guard lock(mu_);
    return last_setting_;
  }

 private:
  const int fd_;
  std::mutex mu_;
  bool set_ = false;
  std::chrono::microseconds last_setting_{0};
};

// The turns under test, with the test's timer, and what the readers tell
// the test: each lead a reader takes runs `on_lead` with its number (1 for
// the first), and steps of the test are marked done and awaited by number.
class ReaderTurnsTest : public ::testing::Test {
 protected:
  ~ReaderTurnsTest() override {
    if (turns_) turns_->join();
  }

  // `on_lead(n)` is what the nth lead does; it answers as ReaderTurns::Lead.
  void start(std::function<bool(int)> on_lead) {
    auto timer = std::make_unique<ManualTimer>();
    timer_ = timer.get();
    auto turns = ReaderTurns::open(std::move(timer), [this, on_lead = std::move(on_lead)] {
      int n = 0;
      {
        std::lock_guard lock(mu_);
        n = ++leads_;
      }
      changed_.notify_all();
      return on_lead(n);
    });
    ASSERT_TRUE(turns.has_value()) << turns.error();
    turns_ = std::move(*turns);
    turns_->start();
  }
  // What a lead does last: ends the turns.
  void end_turns() {
    turns_->end();
    mark(kEnded);
  }
  // Once a lead has ended the turns, joins every reader.
  void finish() {
    await_step(kEnded);
    if (turns_) turns_->join();
  }
  static constexpr int kEnded = 1000;  // the step: the turns have ended

  void mark(int step) {
    {
      std::lock_guard lock(mu_);
      done_ = std::max(done_, step);
    }
    changed_.notify_all();
  }
  // Waits until step `step` is done, or until `n` leads have been taken;
  // a failure of the test (and no wait) when that does not come in 60 s,
  // so that a broken promise fails rather than hangs.
  void await_step(int step) {
    await([&] { return done_ >= step; }, "step");
  }
  void await_leads(int n) {
    await([&] { return leads_ >= n; }, "lead");
  }
  int leads() {
    std::lock_guard lock(mu_);
    return leads_;
  }

  std::unique_ptr<ReaderTurns> turns_;
  ManualTimer* timer_ = nullptr;

 private:
  void await(const std::function<bool()>& reached, const char* what) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 60s, reached)) ADD_FAILURE() << "no such " << what << " came";
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int leads_ = 0;
  int done_ = 0;
};

TEST_F(ReaderTurnsTest, ACallThatEndsBeforeTheHandOffKeepsTheLeadAndWakesNoReader) {
  bool kept[2] = {false, false};
  std::size_t readers = 0;
  start([&](int) {
    for (bool& k : kept) {
      const std::optional<ReaderTurns::Turn> turn = turns_->begin_call();
      EXPECT_TRUE(turn.has_value());
      k = turn && turns_->end_call(*turn);
    }
    // The one reader started for the first call waits still; the second
    // call started none.
    readers = turns_->reader_count();
    end_turns();
    return false;
  });
  finish();
  EXPECT_TRUE(kept[0]);
  EXPECT_TRUE(kept[1]);
  EXPECT_EQ(readers, 2u);
  EXPECT_EQ(leads(), 1);  // the waiting reader never led
  EXPECT_EQ(timer_->last_setting(), ReaderTurns::kHandOffAfter);
  EXPECT_FALSE(timer_->fire()) << "the timer was left set";
}

TEST_F(ReaderTurnsTest, ACallThatOutlastsTheHandOffHandsTheLeadOn) {
  bool first_kept = true;
  bool second_kept = false;
  std::size_t readers = 0;
  start([&](int n) {
    if (n == 1) {
      const std::optional<ReaderTurns::Turn> turn = turns_->begin_call();
      EXPECT_TRUE(turn.has_value());
      EXPECT_TRUE(timer_->fire());
      await_leads(2);  // the waiting reader leads while the call runs
      first_kept = turn && turns_->end_call(*turn);
      mark(1);
      return true;  // it waits for the lead again
    }
    await_step(1);
    // The reader of the first call waits for the lead now: the next call
    // starts no reader.
    const std::optional<ReaderTurns::Turn> turn = turns_->begin_call();
    EXPECT_TRUE(turn.has_value());
    second_kept = turn && turns_->end_call(*turn);
    readers = turns_->reader_count();
    end_turns();
    return false;
  });
  finish();
  EXPECT_FALSE(first_kept);
  EXPECT_TRUE(second_kept);
  EXPECT_EQ(readers, 2u);
  EXPECT_EQ(leads(), 2);
}

// Each of the first seven leaders runs a call that outlasts the hand-off
// and waits in it; the eighth reader leads with every other one busy.
TEST_F(ReaderTurnsTest, PastTheMostBusyReadersACallGoesElsewhereUntilOneIsFree) {
  constexpr int kMost = static_cast<int>(ReaderTurns::kMaxReaders);
  bool refused = false;
  bool taken_once_free = false;
  std::size_t readers = 0;
  constexpr int kFirstFree = 100;   // the step: the first reader's call is over
  constexpr int kAllFree = kEnded;  // the step: every busy call may end
  start([&](int n) {
    if (n < kMost) {
      const std::optional<ReaderTurns::Turn> turn = turns_->begin_call();
      EXPECT_TRUE(turn.has_value()) << n;
      EXPECT_TRUE(timer_->fire()) << n;
      await_leads(n + 1);
      await_step(n == 1 ? 1 : kAllFree);
      EXPECT_FALSE(turn && turns_->end_call(*turn)) << n;
      if (n == 1) mark(kFirstFree);
      return true;
    }
    refused = !turns_->begin_call().has_value();
    readers = turns_->reader_count();
    mark(1);  // the first call ends; its reader waits for the lead
    await_step(kFirstFree);
    const std::optional<ReaderTurns::Turn> turn = turns_->begin_call();
    taken_once_free = turn && turns_->end_call(*turn);
    EXPECT_EQ(turns_->reader_count(), ReaderTurns::kMaxReaders);
    end_turns();
    return false;
  });
  finish();
  EXPECT_TRUE(refused);
  EXPECT_EQ(readers, ReaderTurns::kMaxReaders);
  EXPECT_TRUE(taken_once_free);
  EXPECT_EQ(leads(), kMost);
}

TEST_F(ReaderTurnsTest, OnceEndedNoCallRunsOnTheLeaderAndEveryReaderEnds) {
  std::optional<ReaderTurns::Turn> after_end;
  start([&](int) {
    const std::optional<ReaderTurns::Turn> turn = turns_->begin_call();
    EXPECT_TRUE(turn.has_value());
    end_turns();
    after_end = turns_->begin_call();
    // The call ends after the turns did: the reader still led.
    EXPECT_TRUE(turn && turns_->end_call(*turn));
    return false;
  });
  finish();  // joins the waiting reader, which ended without leading
  EXPECT_FALSE(after_end.has_value());
  EXPECT_EQ(leads(), 1);
}

}  // namespace qm::desktop::reader_turns_test
