#include "desktop/reader_turns.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qm::desktop {
namespace reader_turns_detail {

class MonotonicTimer final : public HandOffTimer {
 public:
  explicit MonotonicTimer(int fd) : fd_(fd) {}
  ~MonotonicTimer() override { ::close(fd_); }
  MonotonicTimer(const MonotonicTimer&) = delete;
  MonotonicTimer& operator=(const MonotonicTimer&) = delete;

  // The expiry counts from when it is set, once.
  void set(std::chrono::microseconds after) override {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000);
    when.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000 * 1000);
    (void)::timerfd_settime(fd_, 0, &when, nullptr);
  }
  int fd() const override { return fd_; }
  bool take_expiry() override {
    std::uint64_t expiries = 0;
    return ::read(fd_, &expiries, sizeof expiries) > 0;
  }

 private:
  const int fd_;
};

}  // namespace reader_turns_detail

std::expected<std::unique_ptr<HandOffTimer>, std::string> make_hand_off_timer() {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("cannot create a timer: ") + std::strerror(errno));
  return std::make_unique<reader_turns_detail::MonotonicTimer>(fd);
}

std::expected<std::unique_ptr<ReaderTurns>, std::string> ReaderTurns::open(
    std::unique_ptr<HandOffTimer> timer, Lead lead) {
  int wake_fds[2];
  if (::pipe2(wake_fds, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  return std::unique_ptr<ReaderTurns>(new ReaderTurns(std::move(timer), std::move(lead), wake_fds));
}

ReaderTurns::ReaderTurns(std::unique_ptr<HandOffTimer> timer, Lead lead, const int wake_fds[2])
    : timer_(std::move(timer)), lead_(std::move(lead)), wake_fds_{wake_fds[0], wake_fds[1]} {}

ReaderTurns::~ReaderTurns() {
  join();
  for (int fd : wake_fds_) ::close(fd);
}

void ReaderTurns::join() {
  end();
  // No reader starts once the turns have ended.
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
}

void ReaderTurns::start() {
  std::lock_guard lock(mu_);
  start_reader(true);
}

void ReaderTurns::start_reader(bool leads) {
  readers_.emplace_back([this, leads] { serve(leads); });
  ::pthread_setname_np(readers_.back().native_handle(), std::string(kThreadName).c_str());
}

std::size_t ReaderTurns::reader_count() const {
  std::lock_guard lock(mu_);
  return readers_.size();
}

void ReaderTurns::serve(bool leads) {
  if (!leads && !await_lead()) return;
  while (lead_()) {
    if (!await_lead()) return;
  }
}

std::optional<ReaderTurns::Turn> ReaderTurns::begin_call() {
  std::lock_guard lock(mu_);
  if (ended_) return std::nullopt;
  if (followers_ == 0) {
    if (readers_.size() >= kMaxReaders) return std::nullopt;
    try {
      start_reader(false);
    } catch (const std::system_error&) {
      return std::nullopt;  // no thread to be had
    }
    ++followers_;  // counted now, so that the next call starts no other
  }
  leader_in_call_ = true;
  timer_->set(kHandOffAfter);
  return turn_;
}

bool ReaderTurns::end_call(Turn turn) {
  std::lock_guard lock(mu_);
  if (turn_ != turn) {
    ++followers_;
    return false;
  }
  leader_in_call_ = false;
  timer_->set(std::chrono::microseconds(0));
  return true;
}

bool ReaderTurns::await_lead() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ended_) {
      --followers_;
      return false;
    }
    lock.unlock();
    pollfd fds[2] = {{timer_->fd(), POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    const bool failed = ::poll(fds, 2, -1) < 0 && errno != EINTR;
    lock.lock();
    if (failed) {
      --followers_;  // this reader ends; the leader starts another when needed
      return false;
    }
    // Taken under the lock, so that a leader whose call has just ended
    // (which stops the timer under it too) keeps its lead.
    if (leader_in_call_ && timer_->take_expiry()) {
      leader_in_call_ = false;
      ++turn_;
      --followers_;
      return true;
    }
  }
}

// The waiting readers wake on the pipe, which stays readable from now on.
void ReaderTurns::end() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
  }
  const char byte = 0;
  (void)!::write(wake_fds_[1], &byte, 1);
}

}  // namespace qm::desktop
