#include "api-host/catalog_refresh_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace catalog_refresh_queue_test {
namespace {

using namespace std::chrono_literals;

// What the refreshes did, in the order they did it.
class Journal {
 public:
  void add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

// A refresh that reads for `read_time` after releasing its starter, then
// saves after the earlier ones.
std::function<void(CatalogRefreshQueue::Turn&)> refresh(Journal& journal, std::string name,
                                                        std::chrono::milliseconds read_time) {
  return [&journal, name, read_time](CatalogRefreshQueue::Turn& turn) {
    journal.add(name + " held");
    turn.release_starter();
    std::this_thread::sleep_for(read_time);
    journal.add(name + " read");
    turn.wait_for_earlier();
    journal.add(name + " saved");
  };
}

TEST(CatalogRefreshQueueTest, StartReturnsOnceHeldAndSavesKeepTheStartOrder) {
  Journal journal;
  CatalogRefreshQueue queue;
  // The first reads longest: the later ones read meanwhile, yet save after it.
  queue.start(refresh(journal, "a", 150ms));
  EXPECT_EQ(journal.steps(), std::vector<std::string>{"a held"}) << "start waits for the hold only";
  queue.start(refresh(journal, "b", 0ms));
  queue.start(refresh(journal, "c", 20ms));
  queue.wait_idle();
  std::vector<std::string> saves;
  for (const std::string& step : journal.steps()) {
    if (step.ends_with("saved")) saves.push_back(step);
  }
  EXPECT_EQ(saves, (std::vector<std::string>{"a saved", "b saved", "c saved"}));
  EXPECT_EQ(journal.steps().size(), 9u) << "wait_idle returned before every refresh ended";
}

TEST(CatalogRefreshQueueTest, ARefreshThatNeverReleasesItsStarterOrHasNoThreadStillEnds) {
  Journal journal;
  CatalogRefreshQueue queue;
  queue.start([&journal](CatalogRefreshQueue::Turn&) { journal.add("failed early"); });
  EXPECT_EQ(journal.steps(), std::vector<std::string>{"failed early"});

  // Without a thread the refresh runs on the starter's, after the earlier ones.
  queue.start(refresh(journal, "slow", 100ms));
  refuse_thread_starts(true);
  queue.start(refresh(journal, "inline", 0ms));
  refuse_thread_starts(false);
  EXPECT_EQ(journal.steps(),
            (std::vector<std::string>{"failed early", "slow held", "inline held", "inline read",
                                      "slow read", "slow saved", "inline saved"}));
}

TEST(CatalogRefreshQueueTest, DestroyingTheQueueWaitsForItsRefreshes) {
  Journal journal;
  {
    CatalogRefreshQueue queue;
    queue.start(refresh(journal, "a", 50ms));
    queue.start(refresh(journal, "b", 50ms));
  }
  EXPECT_EQ(journal.steps().size(), 6u);
  EXPECT_EQ(journal.steps().back(), "b saved");
}

}  // namespace
}  // namespace catalog_refresh_queue_test
}  // namespace qm
