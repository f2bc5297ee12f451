// The lease of an opened destination, taken at the layer that stores its
// objects (destination_kind::stored_objects_of) and held until released.
// Once it is taken, this computer's records of deletes killed there are
// finished before anything else (delete_records::finish_interrupted): every
// command that works under the lease (a backup run, a restore, a generation
// delete, a rebuild of the reclaim watermark) takes it here, so that none
// can miss that finish.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "backup/destination/opened_access.h"
#include "backup/engine/delete_records.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/lease_room.h"
#include "backup/format/held_lease.h"
#include "errors/error.h"

namespace qm {

// The lease of the destination `T`, held at the layer that stores its
// objects.
template <class T>
using DestinationLease = HeldLease<
    std::remove_reference_t<decltype(destination_kind::stored_objects_of(std::declval<T&>()))>>;

// Takes the lease of `destination` for `run_id` and `work` (HeldLease::take;
// at a full folder, for work that reads or frees space, once more after its
// reserve gave way, lease_room.h), then finishes this computer's
// interrupted deletes there.
template <class T>
SvcResult<DestinationLease<T>> take_lease(T& destination, std::string run_id, LeaseWork work) {
  auto& stored = destination_kind::stored_objects_of(destination);
  using Store = std::remove_reference_t<decltype(stored)>;
  auto lease = lease_room::take<Store>(stored, run_id, work);
  if (lease) delete_records::finish_interrupted(destination);
  return lease;
}

// Takes it under run_id_for's id.
template <class T>
auto take_lease(T& destination, LeaseWork work) {
  return take_lease(destination, run_id_for(destination), work);
}

}  // namespace qm
