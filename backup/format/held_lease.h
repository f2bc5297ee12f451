// The run lease (lease.h) held for the length of one command's work:
// taken once, released by `release` or, at the latest, when it goes, so
// that every path of the work lets it go.
#pragma once

#include <string>
#include <utility>

#include "backup/format/lease.h"
#include "errors/error.h"

namespace qm {

// The lease of `S`, the layer that stores a destination's objects (under
// the envelope at a sealed destination: the lease is never sealed). A
// failed release is ignored: the lease then stays until it is stale, which
// for this process's next run is at once (its run no longer live).
template <lease::LeaseStore S>
class HeldLease {
 public:
  // DestinationLeaseHeld while another run's lease is live, else the lease
  // read's or write's error; nothing is held then.
  static SvcResult<HeldLease> take(S& store, std::string run_id) {
    // Live before the lease names it, so that no other run of this process
    // takes it for one left behind.
    auto live = LiveRuns::of_this_process().enter(run_id);
    if (auto taken = lease::acquire(store, run_id); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return HeldLease(store, std::move(run_id), std::move(live));
  }
  HeldLease(HeldLease&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)),
        run_id_(std::move(other.run_id_)),
        live_(std::move(other.live_)) {}
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;
  HeldLease& operator=(HeldLease&&) = delete;
  ~HeldLease() { release(); }

  // A lease that cannot be deleted now stays behind, no longer live.
  void release() {
    if (store_ != nullptr) lease::release(*std::exchange(store_, nullptr), run_id_);
    live_.reset();
  }

 private:
  HeldLease(S& store, std::string run_id, LiveRuns::Entry live)
      : store_(&store), run_id_(std::move(run_id)), live_(std::move(live)) {}
  S* store_;
  std::string run_id_;
  LiveRuns::Entry live_;
};

}  // namespace qm
