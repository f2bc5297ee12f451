#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

namespace qm {
namespace thread_detail {

// Set only by the test hooks.
std::atomic<bool> g_refuse_starts{false};

// The thread's entry: runs the body it was handed and owns it. An exception
// would end the process on a thread of its own, so it ends here.
void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

// The pthread attributes for one start; destroyed with the object.
class Attributes {
 public:
  Attributes() { ok_ = pthread_attr_init(&attr_) == 0; }
  ~Attributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  int set_stack(std::size_t bytes) {
    if (!ok_) return ENOMEM;
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    return pthread_attr_setstacksize(&attr_, bytes < least ? least : bytes);
  }
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace thread_detail

struct Thread::Handle {
  pthread_t id{};
  bool joinable = true;
};

std::expected<Thread, int> Thread::start(std::size_t stack_bytes, std::function<void()> body) {
  using namespace thread_detail;
  if (g_refuse_starts.load()) return std::unexpected(EAGAIN);
  Attributes attributes;
  if (int rc = attributes.set_stack(stack_bytes); rc != 0) return std::unexpected(rc);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  auto handle = std::make_unique<Handle>();
  if (int rc = pthread_create(&handle->id, attributes.get(), run_body, owned.get()); rc != 0) {
    return std::unexpected(rc);
  }
  owned.release();  // the thread owns its body now
  return Thread(std::move(handle));
}

Thread::Thread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

Thread::~Thread() { detach(); }

void Thread::detach() {
  if (handle_ && handle_->joinable) pthread_detach(handle_->id);
  handle_.reset();
}

void Thread::join() {
  if (!handle_ || !handle_->joinable) return;
  pthread_join(handle_->id, nullptr);
  handle_->joinable = false;
}

void refuse_thread_starts(bool refuse) { thread_detail::g_refuse_starts.store(refuse); }

}  // namespace qm
