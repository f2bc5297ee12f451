// PoisonableMutex<T>: a value behind a mutex that remembers when a holder
// failed while holding it. A holder fails midway when its work throws while
// the guard is alive, or when it calls `Guard::poison` because it is leaving
// the value in a state it cannot vouch for. The mark is never cleared; each
// owner decides what a later taker does with a poisoned value (use it as it
// is, warn, or refuse), so `lock` always hands the value over and says
// whether the mark was set.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace qm {

template <class T>
class PoisonableMutex {
 public:
  // Holds the mutex for its lifetime and gives access to the value.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_),
          was_poisoned_(other.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) owner_->mark();
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    // Whether the mutex was already poisoned when this guard took it.
    bool was_poisoned() const { return was_poisoned_; }
    // Marks the mutex poisoned: this holder is giving up midway.
    void poison() { owner_->mark(); }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner),
          lock_(take(owner)),
          exceptions_at_entry_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_.load()) {}

    // Takes the mutex, counted among the waiters while it has to wait.
    static std::unique_lock<std::mutex> take(PoisonableMutex& owner) {
      std::unique_lock<std::mutex> lock(owner.mu_, std::try_to_lock);
      if (lock.owns_lock()) return lock;
      owner.waiting_.fetch_add(1);
      lock.lock();
      owner.waiting_.fetch_sub(1);
      return lock;
    }

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool was_poisoned_;
  };

  template <class... Args>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the mutex; a poisoned mutex is taken all the same.
  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(); }
  // Whether some thread is waiting for the mutex right now: a hint, read
  // without it, for a long-running holder that takes the mutex again and
  // again and would otherwise starve the others (std::mutex is not fair).
  bool has_waiters() const { return waiting_.load() > 0; }

 private:
  void mark() { poisoned_.store(true); }

  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  std::atomic<int> waiting_{0};
  T value_;
};

}  // namespace qm
