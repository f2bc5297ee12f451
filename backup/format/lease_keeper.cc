#include "backup/format/lease_keeper.h"

namespace qm {

SvcResult<void> LeaseKeeper::begin() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
  // No wake: the keeper looks again within a watch of its own, before this
  // transfer's first `keep` is due.
  moving_ = true;
  due_ = std::chrono::steady_clock::now() + keeping_.watch_every;
  return {};
}

SvcResult<void> LeaseKeeper::end() {
  std::unique_lock lock(mutex_);
  moving_ = false;
  kept_.wait(lock, [this] { return !keeping_now_; });
  if (failure_) return std::unexpected(*failure_);
  return {};
}

SvcResult<void> LeaseKeeper::finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  if (failure_) return std::unexpected(*failure_);
  return {};
}

// Idle, the keeper looks every `watch_every` whether a transfer has begun:
// one that began since its last look has its first `keep` due later than
// the keeper's next look, so no transfer needs to wake it.
void LeaseKeeper::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!moving_) {
      wake_.wait_for(lock, keeping_.watch_every);
      continue;
    }
    if (std::chrono::steady_clock::now() < due_) {
      const auto due = due_;
      wake_.wait_until(lock, due);
      continue;
    }
    keeping_now_ = true;
    lock.unlock();
    auto kept = keeping_.keep();
    lock.lock();
    keeping_now_ = false;
    kept_.notify_one();
    if (!kept) {
      failure_ = std::move(kept.error());
      stop_.set();
      return;
    }
    due_ = std::chrono::steady_clock::now() + keeping_.watch_every;
  }
}

}  // namespace qm
