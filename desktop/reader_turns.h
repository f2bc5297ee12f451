// The turns of the headless runner's reader threads. One reader leads at a
// time: it reads the input and acts on its lines, and may run a call
// itself. While it does, another reader waits for the lead; should the
// call outlast the hand-off timer, the waiting reader takes the lead and
// reads on, and the reader of the call waits for the lead again once its
// call is over.
//
// What it promises:
//  - One reader leads at a time; the first is the one `start` starts.
//  - A call that ends before the hand-off keeps its reader the lead, and no
//    other reader is woken.
//  - A call that outlasts the hand-off (kHandOffAfter after `begin_call`)
//    hands the lead to a waiting reader: one waits whenever a call runs on
//    the leader, started when none does.
//  - At most kMaxReaders reader threads, the leader and the calls they run;
//    with that many busy, `begin_call` answers none and the leader hands
//    the call elsewhere (the workers).
//  - Once `end` is called, the waiting readers end, and so does each busy
//    one when its call is over (`join` waits for that; so does the
//    destructor).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::desktop {

// When a call on the leader has run long enough to hand the lead on.
class HandOffTimer {
 public:
  virtual ~HandOffTimer() = default;
  // Sets it to fire once, `after` from now; zero stops it and drops an
  // expiry not yet taken.
  virtual void set(std::chrono::microseconds after) = 0;
  // A descriptor that polls readable once it has fired.
  virtual int fd() const = 0;
  // True, once, when it has fired since it was set.
  virtual bool take_expiry() = 0;
};

// The program's hand-off timer: a timerfd on the monotonic clock.
std::expected<std::unique_ptr<HandOffTimer>, std::string> make_hand_off_timer();

class ReaderTurns {
 public:
  // The most reader threads at once, the leader and the calls they run.
  static constexpr std::size_t kMaxReaders = 8;
  // How long a call runs on its reader before the next line is read by
  // another: far longer than a call that only reads or writes a few rows
  // takes, far shorter than a person notices.
  static constexpr std::chrono::microseconds kHandOffAfter{1000};
  // The name of every reader thread.
  static constexpr std::string_view kThreadName = "qm-reader";

  // What a reader does while it leads: reads and acts on lines, and
  // answers true once the lead went to another reader during a call it ran
  // (it then waits for the lead again), false once the reading is over.
  using Lead = std::function<bool()>;
  // Counts the lead's changes of hands.
  using Turn = std::uint64_t;

  static std::expected<std::unique_ptr<ReaderTurns>, std::string> open(
      std::unique_ptr<HandOffTimer> timer, Lead lead);
  // Ends the turns and joins every reader.
  ~ReaderTurns();
  ReaderTurns(const ReaderTurns&) = delete;
  ReaderTurns& operator=(const ReaderTurns&) = delete;

  // Starts the first reader, which leads at once.
  void start();
  // A descriptor that polls readable once the turns have ended, for the
  // leader's wait for input.
  int ended_fd() const { return wake_fds_[0]; }

  // Leader only, before a call it runs itself: makes sure a reader waits
  // to take the lead and sets the hand-off timer. None when no reader can
  // take over (kMaxReaders are running, no thread could be started, or the
  // turns have ended): the call is not to run here.
  std::optional<Turn> begin_call();
  // Leader only, once the call begun with `turn` is over: true when this
  // reader still leads (the timer is stopped); otherwise it has become a
  // waiting reader.
  bool end_call(Turn turn);
  // The reading is over (the input ended, or the runner is going away).
  void end();
  // Ends the turns and waits until every reader has ended, so that nothing
  // a reader uses goes away under it.
  void join();

  // The reader threads started so far.
  std::size_t reader_count() const;

 private:
  ReaderTurns(std::unique_ptr<HandOffTimer> timer, Lead lead, const int wake_fds[2]);
  // A reader thread: leads when `leads`, otherwise waits for the lead first.
  void serve(bool leads);
  void start_reader(bool leads);  // mu_ held
  // Waits, counted in `followers_`, until the timer of a leader busy with a
  // call fires and this reader takes the lead (true), or the turns have
  // ended (false).
  bool await_lead();

  const std::unique_ptr<HandOffTimer> timer_;
  const Lead lead_;
  int wake_fds_[2];  // readable once the turns have ended

  mutable std::mutex mu_;
  bool leader_in_call_ = false;  // the timer is set: the lead may be taken
  Turn turn_ = 0;
  bool ended_ = false;
  std::size_t followers_ = 0;  // readers waiting for the lead, or starting to
  std::vector<std::thread> readers_;
};

}  // namespace qm::desktop
