// LeaseKeeper: a thread of its own that keeps a held lease fresh while one
// object moves.
//
// A single object can take longer to move than the lease lives (a snapshot
// of a few hundred MiB over a line paced at 64 KiB/s takes hours), and a
// run that refreshes its lease only between objects would let it go stale
// meanwhile: another program would take it over and reclaim what the run
// uploaded. So while the object moves, the keeper wakes every `watch_every`
// and calls `keep` (HeldLease::keep, which writes the lease only once its
// refresh is due), over the same transport: each of its requests runs on a
// connection of its own (a fresh one to a paired host, an idle or new handle
// of the object store's agent, a file of its own in a folder), so a refresh
// neither waits for the transfer nor holds it up beyond its own bounded
// time.
//
// The first `keep` that fails ends the watch: the keeper refreshes no more,
// and `finish` answers that failure, so that the run stops before its next
// write. The transfer goes on to its end meanwhile; what it moved stays
// unlisted. `keep` runs on the keeper's thread only while the transfer
// runs, and must not share what the transfer touches: the run's thread
// touches the lease only after `finish` has joined the keeper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "errors/error.h"

namespace qm {

// How a run keeps its lease around the objects it moves: `keep` before each
// object, and every `watch_every` while one moves (LeaseKeeper).
struct LeaseKeeping {
  std::function<SvcResult<void>()> keep;
  std::chrono::milliseconds watch_every{10'000};
};

class LeaseKeeper {
 public:
  // Starts the keeper's thread; the first `keep` comes after `watch_every`.
  explicit LeaseKeeper(const LeaseKeeping& keeping);
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;
  ~LeaseKeeper() { (void)finish(); }

  // Stops the keeper, waiting for a `keep` under way (bounded by the
  // transport's own limits), and answers the first failure of `keep`, or
  // success when every one passed. Later calls answer the same.
  SvcResult<void> finish();

 private:
  void watch();

  const LeaseKeeping& keeping_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                // guarded by mutex_
  std::optional<SvcFileError> failure_;  // written by the thread, read after its join
  std::thread thread_;
};

// Runs `transfer` (a put or a get of one object, answering SvcResult) while
// a LeaseKeeper keeps the lease of `keeping` (none: no lease to keep).
// A lease lost meanwhile, or one that could not be written, answers the
// keeper's failure in place of the transfer's outcome, whatever that was.
template <class F>
std::invoke_result_t<F&> keep_lease_during(const LeaseKeeping* keeping, F&& transfer) {
  if (keeping == nullptr) return transfer();
  LeaseKeeper keeper(*keeping);
  auto moved = transfer();
  if (auto kept = keeper.finish(); !kept) return std::unexpected(std::move(kept.error()));
  return moved;
}

}  // namespace qm
