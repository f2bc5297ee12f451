#include "desktop/thread_pool.h"

#include <pthread.h>

#include <algorithm>

#include "toolkit/log.h"

namespace qm::desktop {

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < options_.min_threads; ++i) start_thread();
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::start_thread() {
  threads_.emplace_back([this] { work(); });
  ::pthread_setname_np(threads_.back().native_handle(), options_.name.substr(0, 15).c_str());
}

void ThreadPool::submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // dropped: its captured state is destroyed here
    return;
  }
  queue_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < options_.max_threads) start_thread();
  wake_.notify_one();
}

void ThreadPool::stop() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: a dropped job may answer its call
  for (auto& t : threads) t.join();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void ThreadPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      log::event(log::Level::Error, "quillmark_desktop::runtime",
                 {{"event", "job_failed"}, {"pool", options_.name}});
    }
    job = nullptr;  // destroy what the job owns before taking the next one
    lock.lock();
  }
}

namespace {

// A fixed pool of `workers` threads; 0 means one per processor, at least two.
ThreadPool::Options worker_options(std::size_t workers) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return {"qm-worker", workers, workers};
}

}  // namespace

Runtime::Runtime(std::size_t workers)
    : blocking_({"qm-blocking", 0, kMaxBlockingThreads}), workers_(worker_options(workers)) {}

}  // namespace qm::desktop
