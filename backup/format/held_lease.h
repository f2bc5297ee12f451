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
// failed release is ignored: the lease then stays until it is stale.
template <lease::LeaseStore S>
class HeldLease {
 public:
  // DestinationLeaseHeld while another run's lease is live, else the lease
  // read's or write's error; nothing is held then.
  static SvcResult<HeldLease> take(S& store, std::string run_id) {
    if (auto taken = lease::acquire(store, run_id); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return HeldLease(store, std::move(run_id));
  }
  HeldLease(HeldLease&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), run_id_(std::move(other.run_id_)) {}
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;
  HeldLease& operator=(HeldLease&&) = delete;
  ~HeldLease() { release(); }

  void release() {
    if (store_ != nullptr) lease::release(*std::exchange(store_, nullptr), run_id_);
  }

 private:
  HeldLease(S& store, std::string run_id) : store_(&store), run_id_(std::move(run_id)) {}
  S* store_;
  std::string run_id_;
};

}  // namespace qm
