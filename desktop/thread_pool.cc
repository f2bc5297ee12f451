#include "desktop/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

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

// Tells the processor that this thread is spinning (lets a sibling thread
// of the core run, saves power).
void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace thread_pool_detail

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
  queued_.store(queue_.size(), std::memory_order_release);
  if (idle_ == 0 && threads_.size() < options_.max_threads) start_thread();
  // A lingering thread sees the job at once and nearly always takes it
  // before the woken one runs; the woken one then sleeps again. Waking one
  // all the same keeps a job from waiting on a lingering thread that the
  // system has set aside.
  wake_.notify_one();
}

void ThreadPool::stop() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_seen_.store(true, std::memory_order_release);
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_release);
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

void ThreadPool::linger() const {
  const auto until = std::chrono::steady_clock::now() + options_.linger;
  while (queued_.load(std::memory_order_acquire) == 0 &&
         !stop_seen_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    thread_pool_detail::spin_pause();
  }
}

void ThreadPool::work() {
  // Lingering only helps where another processor runs the submitter meanwhile.
  const bool lingers =
      options_.linger.count() > 0 && thread_pool_detail::processors_available() > 1;
  std::unique_lock lock(mu_);
  bool finished_one = false;
  for (;;) {
    ++idle_;  // lingering too: it takes the next job as soon as one comes
    if (finished_one && lingers && queue_.empty() && !stopping_) {
      lock.unlock();
      linger();
      lock.lock();
    }
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    finished_one = true;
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

// How long a worker watches for the next command: long enough for a caller
// that sends its next command on the answer of the last.
constexpr std::chrono::microseconds kWorkerLinger{200};

// A fixed pool of `workers` threads; 0 means one per processor, at least two.
ThreadPool::Options worker_options(std::size_t workers) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return {"qm-worker", workers, workers, kWorkerLinger};
}

}  // namespace

Runtime::Runtime(std::size_t workers)
    : blocking_({"qm-blocking", 0, kMaxBlockingThreads, {}}), workers_(worker_options(workers)) {}

}  // namespace qm::desktop
