// A joinable thread with a stack size of the caller's choosing, over
// pthreads (std::thread cannot choose one).
//
// `Thread::start` answers the running thread or the error number of a start
// that failed (the body then never runs). A Thread is joined at most once;
// one dropped without a join is detached, never waited for, so it must not
// be dropped while its body still uses something the dropper owns.
//
// `refuse_thread_starts(true)` makes every later start fail with EAGAIN, so
// that tests can see what a caller does when no thread can be had. Only the
// test hooks call it (the program's in builds with QM_TEST_HOOKS,
// desktop/test_hooks.h).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

namespace qm {

class Thread {
 public:
  // Starts `body` on a new thread with `stack_bytes` of stack (raised to the
  // system's least stack when below it).
  static std::expected<Thread, int> start(std::size_t stack_bytes, std::function<void()> body);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Waits until the body has returned. An exception that left the body was
  // caught on the thread and is dropped there: a join always returns.
  void join();

 private:
  struct Handle;
  explicit Thread(std::unique_ptr<Handle> handle);
  void detach();
  std::unique_ptr<Handle> handle_;
};

void refuse_thread_starts(bool refuse);

}  // namespace qm
