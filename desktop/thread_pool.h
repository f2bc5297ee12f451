// The two thread pools of the command runtime: the workers (one thread per
// processor) on which every command task runs, and the blocking pool, which
// grows on demand up to a cap and runs the work of the commands that wait for
// disks, the network or the credential store, so that they hold no worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/answers_after_failure.h"

namespace qm::desktop {

// The "job_failed" event of `pool`: one of its jobs threw.
void report_failed_job(std::string_view pool);

// Runs `job` on the calling thread as every thread of the runtime runs one:
// what it throws goes no further than a "job_failed" event naming `pool`,
// and the thread goes on. A call the job dropped on the way out is answered
// by its reply channel going away unanswered, once the event is written;
// one the job object still holds, when the caller destroys it.
template <class Job>
void run_job(std::string_view pool, Job&& job) {
  const AnswersAfterFailure answers;
  try {
    std::forward<Job>(job)();
  } catch (...) {
    report_failed_job(pool);
  }
}

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    std::string name;         // thread name, at most 15 bytes
    std::size_t min_threads;  // started at once
    std::size_t max_threads;  // more are started while every thread is busy
    // How long a thread that finished a job stays first in line for the
    // next (never with a single processor): a job that comes meanwhile
    // wakes it rather than a thread that has slept longer, so it runs on
    // the processor whose caches hold what the last one read. The thread
    // sleeps meanwhile; it burns no processor.
    std::chrono::microseconds linger{0};
  };

  explicit ThreadPool(Options options);
  // Stops the pool (see `stop`).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; jobs start in the order they were queued. Once the pool has
  // stopped, `job` is destroyed at once without running.
  void submit(Job job);

  // Destroys the queued jobs without running them, waits for the running ones
  // and joins the threads. A job that throws is destroyed like one that
  // returned; the thread goes on with the next.
  void stop();

  std::size_t thread_count() const;

 private:
  // A thread waiting first in line: woken by itself, not through wake_.
  struct Lingerer {
    std::condition_variable wake;
    bool called = false;  // a job was queued for it
  };

  void start_thread();  // mu_ held
  void work();
  // Waits first in line for at most `linger`, until a job is queued for it
  // or the pool stops (mu_ held through `lock`).
  void linger(std::unique_lock<std::mutex>& lock);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<Lingerer*> lingering_;  // the one that finished last, last
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's command runtime: the workers and the blocking pool. The
// workers are stopped first, so a task still running can hand work to the
// blocking pool until the end.
class Runtime {
 public:
  static constexpr std::size_t kMaxBlockingThreads = 64;

  // `workers` 0 means one per processor the process may run on (at least
  // two, so that a command waiting for a file dialog never stops the
  // others).
  explicit Runtime(std::size_t workers = 0);

  ThreadPool& workers() { return workers_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  ThreadPool blocking_;
  ThreadPool workers_;
};

}  // namespace qm::desktop
