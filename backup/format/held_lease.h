// The run lease (lease.h) held for the length of one command's work:
// taken once, refreshed while the work goes on, released by `release` or,
// at the latest, when it goes, so that every path of the work lets it go.
//
// Work can outlast the lease's lifetime (a first backup over a slow line
// takes hours), and a lease left to go stale is taken over by the next run
// of any program, whose reclaim then deletes what this work uploaded. So
// every transfer of the work runs `kept` (through the store that keeps the
// lease, lease_kept_store.h): `keep` before it, which refreshes the lease
// once `refresh_every` has passed since it was last written, and, from the
// lease's keeper thread (lease_keeper.h), while it moves; the work calls
// `refresh` (or `refresh_with_retries`, which gives a failure on the line a
// few more tries) just before each write that commits something (a
// manifest, the reclaim watermark). Either fails once the lease is no longer this
// work's, and the work then stops before its next write; a `keep` whose
// exchange failed is tried again at the next look, for half a lifetime.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "backup/format/lease.h"
#include "backup/format/lease_keeper.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "platform/clock.h"

namespace qm {

// How a held lease reads the time and how often it is refreshed: well
// within Lease::kLifetimeSecs, so that a refresh that is late by a slow
// object's transfer still lands in time; how often, while one object
// moves, the run looks whether that refresh is due; and how it waits
// before a refresh that failed on the line is tried again
// (HeldLease::refresh_with_retries). Tests pass a clock they move, and a
// pause that moves it.
struct LeaseTiming {
  const Clock* clock = &system_clock();
  std::chrono::seconds refresh_every{600};
  std::chrono::milliseconds watch_every{10'000};
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
  };
};

// The lease of `S`, the layer that stores a destination's objects (under
// the envelope at a sealed destination: the lease is never sealed). A
// failed release is ignored: the lease then stays until it is stale, which
// for this process's next run is at once (its run no longer live).
//
// It owns the keeper of its transfers (LeaseKeeper), whose thread starts at
// the first `kept` transfer and is joined by `release`. Work that only
// reads (LeaseWork::reads_only, a restore) goes on when its lease cannot be
// kept: what it fetches is checked against its manifest, so a lost lease
// costs it nothing, and its transfers answer their own outcome.
template <lease::LeaseStore S>
class HeldLease {
 public:
  // DestinationLeaseHeld while another run's lease is live, else the lease
  // read's or write's error; nothing is held then.
  static SvcResult<HeldLease> take(S& store, std::string run_id, LeaseTiming timing = {},
                                   LeaseWork work = LeaseWork::brings_objects) {
    // Live before the lease names it, so that no other run of this process
    // takes it for one left behind.
    auto live = LiveRuns::of_this_process().enter(run_id);
    if (auto taken = lease::acquire(store, run_id, *timing.clock); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return HeldLease(
        std::make_unique<State>(store, std::move(run_id), std::move(live), timing, work));
  }
  HeldLease(HeldLease&& other) noexcept = default;
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;
  HeldLease& operator=(HeldLease&&) = delete;
  ~HeldLease() { release(); }

  // Refreshes the lease now (lease::refresh): the lease's get, its check that
  // it is still this run's, its put. Fails with their errors, lease::lost's
  // when another run took it or it is gone; the caller then writes nothing
  // more. After a release, it fails as lost. Only between transfers.
  SvcResult<void> refresh() {
    if (!state_) return std::unexpected(lease::lost(std::nullopt));
    return state_->refresh();
  }

  // refresh, for the write that commits the work (a manifest, its commit
  // record): a failure on the line (lease::refresh_may_retry) is tried
  // again after each of kRetryPauses (the timing's pause), a few seconds in
  // all, and only the last one's failure ends the work, so that one cut
  // reply after hours of uploads does not cost the run. A lease found lost
  // or taken, and any failure not on the line, ends it at once.
  SvcResult<void> refresh_with_retries() {
    auto refreshed = refresh();
    for (const std::chrono::milliseconds pause : kRetryPauses) {
      if (refreshed || !lease::refresh_may_retry(refreshed.error())) break;
      state_->timing.pause(pause);
      refreshed = refresh();
    }
    return refreshed;
  }

  // refresh once `refresh_every` has passed since the lease was last
  // written; nothing before. Only between transfers. A refresh whose
  // exchange failed (lease::refresh_may_retry: a time-out, a broken
  // connection) passes, to be tried again at the next look, until half the
  // lease's lifetime has gone by since it was last written: a blip on a
  // long run's line does not end it, and a line down for longer ends it
  // while the lease, written well within its lifetime, still keeps other
  // runs out. A lease found lost ends the work at once.
  SvcResult<void> keep() {
    if (!state_) return std::unexpected(lease::lost(std::nullopt));
    return state_->keep();
  }

  // Runs `transfer` (a put or a get of one object, answering SvcResult)
  // with the lease kept: `keep` first, whose failure answers in place of
  // the transfer, which then does not run; then the keeper's watch while it
  // moves (LeaseKeeper::during). Called from one thread at a time.
  template <class F>
  std::invoke_result_t<F&> kept(F&& transfer) {
    if (!state_) return std::unexpected(lease::lost(std::nullopt));
    if (auto ready = state_->keep_for_work(); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    return state_->keeper.during(transfer);
  }

  const std::string& run_id() const { return state_->run_id; }

  // The first failure to keep the lease that ended, or would have ended,
  // a kept transfer (lease::lost's error when another run took it); none
  // while it is kept, and always none for work that only reads. A caller
  // tells by it that a failed request failed for the lease, not for its
  // object. Only between transfers.
  const std::optional<SvcFileError>& failure() const {
    static const std::optional<SvcFileError> kNone;
    return state_ ? state_->failure : kNone;
  }

  // The stop of the transfers `kept` runs: set by the keeper the moment it
  // fails to keep the lease (LeaseKeeper::stop), which the transfer's body
  // or sink then reads at its next piece. Never set for work that only
  // reads, whose keeping never fails.
  const TransferStop& stop() const { return state_->keeper.stop(); }

  // The keeper stopped, then the lease deleted (unless it names another
  // run). A lease that cannot be deleted now stays behind, no longer live.
  void release() {
    if (!state_) return;
    (void)state_->keeper.finish();
    if (state_->store != nullptr)
      lease::release(*std::exchange(state_->store, nullptr), state_->run_id);
    state_->live.reset();
  }

 private:
  // The pauses before each new try of refresh_with_retries.
  static constexpr std::array<std::chrono::milliseconds, 3> kRetryPauses{
      std::chrono::milliseconds{500}, std::chrono::milliseconds{1'500},
      std::chrono::milliseconds{4'000}};
  // How long after the lease was last written a refresh whose exchange
  // failed is tried again rather than ending the work.
  static constexpr std::chrono::seconds kRetryWithin{Lease::kLifetimeSecs / 2};

  // Where the keeper's thread finds it: in place while the lease moves.
  struct State {
    State(S& store_in, std::string run_id_in, LiveRuns::Entry live_in, LeaseTiming timing_in,
          LeaseWork work_in)
        : store(&store_in),
          run_id(std::move(run_id_in)),
          live(std::move(live_in)),
          timing(timing_in),
          work(work_in),
          written(timing_in.clock->now_monotonic()),
          keeping{[this] { return keep_for_work(); }, timing_in.watch_every},
          keeper(keeping) {}

    SvcResult<void> refresh() {
      if (store == nullptr) return std::unexpected(lease::lost(std::nullopt));
      auto refreshed = lease::refresh(*store, run_id, *timing.clock);
      if (refreshed) written = timing.clock->now_monotonic();
      return refreshed;
    }

    SvcResult<void> keep() {
      if (store != nullptr && timing.clock->now_monotonic() - written < timing.refresh_every) {
        return {};
      }
      auto refreshed = refresh();
      if (refreshed || !lease::refresh_may_retry(refreshed.error())) return refreshed;
      // Still this run's for all the exchange told: tried again at the next
      // look, as long as half the lifetime since the last write is left.
      if (timing.clock->now_monotonic() - written < kRetryWithin) return {};
      return refreshed;
    }

    // `keep`, whose failure work that only reads lets pass; any other
    // work's first failure is kept as `failure`. From the run's thread
    // between transfers, from the keeper's while one moves.
    SvcResult<void> keep_for_work() {
      auto kept = keep();
      if (kept) return kept;
      if (work == LeaseWork::reads_only) return {};
      if (!failure) failure = kept.error();
      return kept;
    }

    S* store;
    std::string run_id;
    LiveRuns::Entry live;
    LeaseTiming timing;
    LeaseWork work;
    std::chrono::steady_clock::time_point written;  // when the lease was last put
    std::optional<SvcFileError> failure;            // keep_for_work's first failure
    LeaseKeeping keeping;
    LeaseKeeper keeper;  // declared last: joined before the rest goes
  };

  explicit HeldLease(std::unique_ptr<State> state) : state_(std::move(state)) {}

  std::unique_ptr<State> state_;
};

}  // namespace qm
