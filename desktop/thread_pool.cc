#include "desktop/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "platform/memory_dumps.h"
#include "toolkit/log.h"

namespace qm::desktop {
namespace thread_pool_detail {

// The processors this process may run on.
std::size_t processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace thread_pool_detail

void report_failed_job(std::string_view pool) {
  log::event(log::Level::Error, "quillmark_desktop::runtime",
             {{"event", "job_failed"}, {"pool", pool}});
}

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
  // The thread that finished last is woken first; once called it is out of
  // line, so a second job queued at once wakes another.
  if (!lingering_.empty()) {
    Lingerer* first = lingering_.back();
    lingering_.pop_back();
    first->called = true;
    first->wake.notify_one();  // under the lock: the lingerer's wait lives on its stack
    return;
  }
  // Woken after the lock is let go, so that the thread woken does not find
  // it still held and sleep again at once.
  lock.unlock();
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
    for (Lingerer* waiting : lingering_) waiting->wake.notify_one();
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: a dropped job may answer its call
  for (auto& t : threads) t.join();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void ThreadPool::linger(std::unique_lock<std::mutex>& lock) {
  Lingerer self;
  lingering_.push_back(&self);
  self.wake.wait_for(lock, options_.linger, [&] { return self.called || stopping_; });
  // Called, it was taken out of line by the caller; otherwise it leaves.
  if (!self.called) std::erase(lingering_, &self);
}

void ThreadPool::work() {
  // Lingering only helps where another processor runs the submitter meanwhile.
  const bool lingers =
      options_.linger.count() > 0 && thread_pool_detail::processors_available() > 1;
  std::unique_lock lock(mu_);
  bool finished_one = false;
  for (;;) {
    ++idle_;  // lingering too: it takes the next job as soon as one comes
    if (finished_one && lingers && queue_.empty() && !stopping_) linger(lock);
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    finished_one = true;
    lock.unlock();
    run_job(options_.name, job);
    job = nullptr;  // destroy what the job owns before taking the next one
    // A call's passphrase or key passed through the thread's vector
    // registers on its way into secure memory and out of it.
    clear_vector_registers();
    lock.lock();
  }
}

namespace thread_pool_detail {

// Workers do not linger: measured with the program and its floor
// alternating, a worker first in line for 200 microseconds made the calls
// slower, not faster (the wake it saves costs less than the timed wait).
constexpr std::chrono::microseconds kWorkerLinger{0};

// A fixed pool of `workers` threads; 0 means one per processor the process
// may run on (not every processor of the machine), at least two.
ThreadPool::Options worker_options(std::size_t workers) {
  if (workers == 0) workers = std::max<std::size_t>(2, thread_pool_detail::processors_available());
  return {"qm-worker", workers, workers, kWorkerLinger};
}

}  // namespace thread_pool_detail

Runtime::Runtime(std::size_t workers)
    : blocking_({"qm-blocking", 0, kMaxBlockingThreads, {}}),
      workers_(thread_pool_detail::worker_options(workers)) {}

}  // namespace qm::desktop
