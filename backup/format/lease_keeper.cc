#include "backup/format/lease_keeper.h"

namespace qm {

LeaseKeeper::LeaseKeeper(const LeaseKeeping& keeping)
    : keeping_(keeping), thread_([this] { watch(); }) {}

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

void LeaseKeeper::watch() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, keeping_.watch_every, [this] { return stopping_; })) {
    lock.unlock();
    auto kept = keeping_.keep();
    lock.lock();
    if (!kept) {
      failure_ = std::move(kept.error());
      return;
    }
  }
}

}  // namespace qm
