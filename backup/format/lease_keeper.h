// LeaseKeeper: a thread of its own that keeps a held lease fresh while an
// object moves.
//
// A single object can take longer to move than the lease lives (a snapshot
// of a few hundred MiB over a line paced at 64 KiB/s takes hours), and a
// run that refreshes its lease only between objects would let it go stale
// meanwhile: another program would take it over and reclaim what the run
// uploaded. So while an object moves (`during`), the keeper wakes every
// `watch_every` and calls `keep` (HeldLease::keep, which writes the lease
// only once its refresh is due), over the same transport: each of its
// requests runs on a connection of its own (a fresh one to a paired host,
// an idle or new handle of the object store's agent, a file of its own in a
// folder), so a refresh neither waits for the transfer nor holds it up
// beyond its own bounded time.
//
// One keeper serves every object of a lease (HeldLease owns it): its thread
// starts at the first `during` and stays until `finish`, told by each `during` when a transfer
// begins and ends, so that a notebook of thousands of small objects pays one
// thread, not one per object, and an object that moves within
// `watch_every` costs a lock and a look at the clock on each side.
//
// The first `keep` that fails ends the watch (HeldLease::keep fails only
// for a lease lost, or one it could not write for half a lifetime): the
// keeper refreshes no more, and that `during` (and every later one) answers
// that failure, so that the run stops before its next write. It sets its
// stop (`stop`) at once: the transfer under way, whose body or sink reads
// it between pieces (transfer_stop.h), ends at its next piece rather than
// going on to its end under a lease that is no longer its own (another
// run may be writing the same object); what it moved stays unlisted.
//
// The keeper's thread calls `keep` only while a transfer runs, and
// `during` returns only once a `keep` under way has returned: `keep` must
// not share what the transfer touches, and the run's thread may touch the
// lease between transfers and after `finish` has joined the keeper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "backup/objects/transfer_stop.h"
#include "errors/error.h"

namespace qm {

// How a run keeps its lease around the objects it moves: `keep` every
// `watch_every` while one moves (LeaseKeeper).
struct LeaseKeeping {
  std::function<SvcResult<void>()> keep;
  std::chrono::milliseconds watch_every{10'000};
};

class LeaseKeeper {
 public:
  // Starts nothing yet: the thread starts at the first `during`.
  // `keeping` must outlive the keeper.
  explicit LeaseKeeper(const LeaseKeeping& keeping) : keeping_(keeping) {}
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;
  ~LeaseKeeper() { (void)finish(); }

  // Runs `transfer` (a put or a get of one object, answering SvcResult)
  // while the keeper keeps the lease: the first `keep` comes `watch_every`
  // after the transfer began. A lease lost meanwhile, or one that could not
  // be written, answers the keeper's failure in place of the transfer's
  // outcome, whatever that was; once the keeper has failed, a later
  // `during` answers that failure without running its transfer. Called from
  // one thread at a time.
  template <class F>
  std::invoke_result_t<F&> during(F&& transfer) {
    if (auto began = begin(); !began) return std::unexpected(std::move(began.error()));
    auto moved = transfer();
    if (auto kept = end(); !kept) return std::unexpected(std::move(kept.error()));
    return moved;
  }

  // Stops the keeper, waiting for a `keep` under way (bounded by the
  // transport's own limits), and answers the first failure of `keep`, or
  // success when every one passed. Later calls answer the same.
  SvcResult<void> finish();

  // Set once a `keep` has failed, from the keeper's thread, while the
  // transfer may still run.
  const TransferStop& stop() const { return stop_; }

 private:
  // A transfer begins: the keeper's thread started if it is not yet, and
  // the next `keep` due a watch from now. Fails with the keeper's failure.
  SvcResult<void> begin();
  // The transfer has returned: waits out a `keep` under way; answers the
  // keeper's failure, if any.
  SvcResult<void> end();
  void watch();

  const LeaseKeeping& keeping_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the keeper's: a stop
  std::condition_variable kept_;  // `end`'s: a `keep` under way returned
  // All guarded by mutex_.
  bool stopping_ = false;
  bool moving_ = false;                        // a transfer runs
  bool keeping_now_ = false;                   // the keeper's `keep` runs
  std::chrono::steady_clock::time_point due_;  // the next `keep`, while moving_
  std::optional<SvcFileError> failure_;
  TransferStop stop_;  // set with failure_, read without the lock
  std::thread thread_;
};

}  // namespace qm
