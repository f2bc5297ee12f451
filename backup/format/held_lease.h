// The run lease (lease.h) held for the length of one command's work:
// taken once, refreshed while the work goes on, released by `release` or,
// at the latest, when it goes, so that every path of the work lets it go.
//
// Work can outlast the lease's lifetime (a first backup over a slow line
// takes hours), and a lease left to go stale is taken over by the next run
// of any program, whose reclaim then deletes what this work uploaded. So
// the work calls `keep` at each of its steps, between the objects it moves
// and, from a thread of its own, while one object moves (`keeping`,
// lease_keeper.h), which refreshes the lease once `refresh_every` has
// passed since it was last written, and `refresh` just before each write
// that commits something (a manifest, the reclaim watermark). Either fails once the
// lease is no longer this work's, and the work then stops before its next
// write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backup/format/lease.h"
#include "backup/format/lease_keeper.h"
#include "errors/error.h"
#include "platform/clock.h"

namespace qm {

// How a held lease reads the time and how often it is refreshed: well
// within Lease::kLifetimeSecs, so that a refresh that is late by a slow
// object's transfer still lands in time; and how often, while one object
// moves, the run looks whether that refresh is due. Tests pass a clock
// they move, and may count the keeper threads the work starts.
struct LeaseTiming {
  const Clock* clock = &system_clock();
  std::chrono::seconds refresh_every{600};
  std::chrono::milliseconds watch_every{10'000};
  std::atomic<std::uint32_t>* keeper_threads = nullptr;
};

// The lease of `S`, the layer that stores a destination's objects (under
// the envelope at a sealed destination: the lease is never sealed). A
// failed release is ignored: the lease then stays until it is stale, which
// for this process's next run is at once (its run no longer live).
template <lease::LeaseStore S>
class HeldLease {
 public:
  // DestinationLeaseHeld while another run's lease is live, else the lease
  // read's or write's error; nothing is held then.
  static SvcResult<HeldLease> take(S& store, std::string run_id, LeaseTiming timing = {}) {
    // Live before the lease names it, so that no other run of this process
    // takes it for one left behind.
    auto live = LiveRuns::of_this_process().enter(run_id);
    if (auto taken = lease::acquire(store, run_id, *timing.clock); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return HeldLease(store, std::move(run_id), std::move(live), timing);
  }
  HeldLease(HeldLease&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)),
        run_id_(std::move(other.run_id_)),
        live_(std::move(other.live_)),
        timing_(other.timing_),
        written_(other.written_) {}
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;
  HeldLease& operator=(HeldLease&&) = delete;
  ~HeldLease() { release(); }

  // Refreshes the lease now (lease::refresh): the lease's get, its check that
  // it is still this run's, its put. Fails with their errors, lease::lost's
  // when another run took it or it is gone; the caller then writes nothing
  // more. After a release, it fails as lost.
  SvcResult<void> refresh() {
    if (store_ == nullptr) return std::unexpected(lease::lost(std::nullopt));
    auto refreshed = lease::refresh(*store_, run_id_, *timing_.clock);
    if (refreshed) written_ = timing_.clock->now_monotonic();
    return refreshed;
  }

  // refresh once `refresh_every` has passed since the lease was last
  // written; nothing before.
  SvcResult<void> keep() {
    if (store_ != nullptr && timing_.clock->now_monotonic() - written_ < timing_.refresh_every) {
      return {};
    }
    return refresh();
  }

  // `keep` and the timing's watch, for the objects the work moves
  // (LeaseKeeper). Valid while this lease stays where it is; while a
  // keeper's transfer runs, the work touches the lease no other way.
  LeaseKeeping keeping() {
    return {[this] { return keep(); }, timing_.watch_every, timing_.keeper_threads};
  }

  const std::string& run_id() const { return run_id_; }

  // A lease that cannot be deleted now stays behind, no longer live.
  void release() {
    if (store_ != nullptr) lease::release(*std::exchange(store_, nullptr), run_id_);
    live_.reset();
  }

 private:
  HeldLease(S& store, std::string run_id, LiveRuns::Entry live, LeaseTiming timing)
      : store_(&store),
        run_id_(std::move(run_id)),
        live_(std::move(live)),
        timing_(timing),
        written_(timing.clock->now_monotonic()) {}
  S* store_;
  std::string run_id_;
  LiveRuns::Entry live_;
  LeaseTiming timing_;
  std::chrono::steady_clock::time_point written_;  // when the lease was last put
};

}  // namespace qm
