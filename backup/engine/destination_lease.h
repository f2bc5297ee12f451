// The lease of an opened destination, taken at the layer that stores its
// objects (destination_kind::stored_objects_of) and held until released.
// Once it is taken, this computer's records of deletes killed there are
// finished before anything else (delete_records::finish_interrupted): every
// command that works under the lease (a backup run, a restore, a generation
// delete, a rebuild of the reclaim watermark) takes it here, so that none
// can miss that finish.
//
// A restore or a delete of a generation is how a user gets out of a full
// backup drive, and each writes the lease first: at a folder that keeps a
// reserve (FolderTransport::give_way_for), the reserve gives way and the
// lease is tried once more. The reserve comes back at the next opening that
// finds room for it (FolderTransport::ensure_reserve). Elsewhere, and at a
// folder without an intact reserve, the first answer stands.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "backup/destination/opened_access.h"
#include "backup/engine/delete_records.h"
#include "backup/engine/destination_kind.h"
#include "backup/format/held_lease.h"
#include "errors/error.h"

namespace qm {
namespace destination_lease_detail {

// HeldLease::take, once more after the reserve gave way.
template <lease::LeaseStore S>
SvcResult<HeldLease<S>> take_giving_way(S& store, const std::string& run_id) {
  auto lease = HeldLease<S>::take(store, run_id);
  if constexpr (requires(const SvcFileError& failure) { store.give_way_for(failure); }) {
    if (!lease && store.give_way_for(lease.error())) return HeldLease<S>::take(store, run_id);
  }
  return lease;
}

}  // namespace destination_lease_detail

// The lease of the destination `T`, held at the layer that stores its
// objects.
template <class T>
using DestinationLease = HeldLease<
    std::remove_reference_t<decltype(destination_kind::stored_objects_of(std::declval<T&>()))>>;

// Takes the lease of `destination` for `run_id` (HeldLease::take; at a full
// folder, once more after its reserve gave way, as above), then finishes
// this computer's interrupted deletes there.
template <class T>
SvcResult<DestinationLease<T>> take_lease(T& destination, std::string run_id) {
  auto& stored = destination_kind::stored_objects_of(destination);
  using Store = std::remove_reference_t<decltype(stored)>;
  auto lease = destination_lease_detail::take_giving_way<Store>(stored, run_id);
  if (lease) delete_records::finish_interrupted(destination);
  return lease;
}

// Takes it under run_id_for's id.
template <class T>
auto take_lease(T& destination) {
  return take_lease(destination, run_id_for(destination));
}

}  // namespace qm
