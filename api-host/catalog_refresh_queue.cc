#include "api-host/catalog_refresh_queue.h"

#include <vector>

namespace qm {

struct CatalogRefreshQueue::Running {
  Turn turn;
  std::function<void(Turn&)> refresh;
};

void CatalogRefreshQueue::Turn::release_starter() {
  std::lock_guard lock(queue_.mu_);
  if (released_) return;
  released_ = true;
  queue_.changed_.notify_all();
}

void CatalogRefreshQueue::Turn::wait_for_earlier() {
  std::unique_lock lock(queue_.mu_);
  queue_.changed_.wait(lock, [this] { return queue_.finished_ + 1 >= number_; });
}

CatalogRefreshQueue::~CatalogRefreshQueue() {
  wait_idle();
  std::unique_lock lock(mu_);
  join_finished(lock);
}

void CatalogRefreshQueue::start(std::function<void(Turn&)> refresh) {
  std::unique_lock lock(mu_);
  join_finished(lock);
  std::shared_ptr<Running> running(new Running{Turn(*this, ++started_), std::move(refresh)});
  lock.unlock();
  auto thread = Thread::start(kStackBytes, [this, running] { run(running); });
  if (!thread) {
    run(running);  // on this thread: over when it returns
    return;
  }
  lock.lock();
  threads_.emplace_back(running->turn.number_, std::move(*thread));
  changed_.wait(lock, [&] { return running->turn.released_; });
}

void CatalogRefreshQueue::wait_idle() {
  std::unique_lock lock(mu_);
  const std::uint64_t last = started_;
  changed_.wait(lock, [&] { return finished_ >= last; });
}

void CatalogRefreshQueue::run(const std::shared_ptr<Running>& running) {
  running->refresh(running->turn);
  running->turn.release_starter();
  running->turn.wait_for_earlier();
  std::lock_guard lock(mu_);
  finished_ = running->turn.number_;
  changed_.notify_all();
}

// Joins the threads of finished refreshes, outside the mutex: each has
// nothing left to do but return.
void CatalogRefreshQueue::join_finished(std::unique_lock<std::mutex>& lock) {
  std::vector<Thread> done;
  std::erase_if(threads_, [&](std::pair<std::uint64_t, Thread>& entry) {
    if (entry.first > finished_) return false;
    done.push_back(std::move(entry.second));
    return true;
  });
  lock.unlock();
  for (Thread& thread : done) thread.join();
  lock.lock();
}

}  // namespace qm
