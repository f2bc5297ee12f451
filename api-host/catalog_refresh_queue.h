// The catalog refreshes that run after an open has answered, one thread
// each, kept in the order they were started.
//
// A refresh reads the notebook's tree and then saves the catalog. The open
// must not wait for either, yet the catalog must end up as if each refresh
// had run inside its command: the tree read as it stood at the open, and the
// saves in command order. So `start` returns once the refresh holds what it
// reads (the caller's later commands then wait for the read, as they would
// have), and a refresh saves only after every refresh started before it has
// finished. `wait_idle` waits for every refresh started before the call:
// the catalog command, the synchronous refreshes of other commands and the
// shutdown call it, so that none of them sees or writes the catalog before
// an earlier open's refresh has saved it.
//
// Nothing here takes a lock of the notebook: the refreshes take their own.
// Destroying the queue waits for every refresh still running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace qm {

class CatalogRefreshQueue {
 public:
  // What a running refresh tells the queue, and waits for.
  class Turn {
   public:
    // The refresh holds what it reads: `start` returns. Later calls do
    // nothing; a refresh that never calls it lets `start` return when it
    // ends.
    void release_starter();
    // Waits until every refresh started before this one has finished.
    void wait_for_earlier();

   private:
    friend class CatalogRefreshQueue;
    Turn(CatalogRefreshQueue& queue, std::uint64_t number) : queue_(queue), number_(number) {}
    CatalogRefreshQueue& queue_;
    const std::uint64_t number_;
    bool released_ = false;  // guarded by the queue's mutex
  };

  // Stack of a refresh thread: the walk recurses up to the tree's depth
  // limit, each level with SQLite beneath it.
  static constexpr std::size_t kStackBytes = 1024 * 1024;

  CatalogRefreshQueue() = default;
  CatalogRefreshQueue(const CatalogRefreshQueue&) = delete;
  CatalogRefreshQueue& operator=(const CatalogRefreshQueue&) = delete;
  ~CatalogRefreshQueue();

  // Runs `refresh` on a thread of its own (on the caller's, when no thread
  // can be had) and returns once it has called `release_starter` or ended.
  // Its end counts as finished only after every earlier refresh's.
  void start(std::function<void(Turn&)> refresh);

  // Waits until every refresh started before this call has finished.
  void wait_idle();

 private:
  struct Running;
  void run(const std::shared_ptr<Running>& running);
  void join_finished(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t started_ = 0;   // refreshes numbered from 1 as started
  std::uint64_t finished_ = 0;  // every refresh up to this number has ended
  std::vector<std::pair<std::uint64_t, Thread>> threads_;  // not yet joined
};

}  // namespace qm
