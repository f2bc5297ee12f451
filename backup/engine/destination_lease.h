// The lease of an opened destination, taken at the layer that stores its
// objects (destination_kind::stored_objects_of) and held until released.
// Once it is taken, this computer's records of deletes killed there are
// finished before anything else (delete_records::finish_interrupted), with
// the lease kept around them as around a transfer: every
// command that works under the lease (a backup run, a restore, a generation
// delete, a rebuild of the reclaim watermark) takes it here, so that none
// can miss that finish.
//
// A delete of a generation is how a user gets out of a full backup drive,
// and it writes the lease first: at a folder that keeps a reserve
// (FolderTransport::give_way_for), the reserve gives way for such work (a
// delete, a watermark rebuild; never a restore, which reads on without the
// lease) and the lease is tried once more. The reserve comes back at the next
// opening that finds room for it (FolderTransport::ensure_reserve). A backup
// run never has it, whatever filled the volume; elsewhere, and at a folder
// without an intact reserve, the first answer stands.
//
// A take that failed may have written the lease all the same: its put can
// land and still answer a failure (a time-out after the store wrote it, a
// folder's sync failing after the rename). Left there, it would refuse
// other programs and computers for an hour. So a failed take deletes a
// lease that names its run id, except after a refusal, which wrote nothing;
// another run's lease, or one that cannot be read, stays.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "backup/destination/opened_access.h"
#include "backup/engine/delete_records.h"
#include "backup/engine/destination_kind.h"
#include "backup/format/held_lease.h"
#include "backup/format/lease.h"
#include "backup/format/lease_kept_store.h"
#include "backup/objects/errors/destination.h"
#include "errors/error.h"

namespace qm {
namespace destination_lease_detail {

// HeldLease::take, once more after the reserve gave way for `work`.
template <lease::LeaseStore S>
SvcResult<HeldLease<S>> take_giving_way(S& store, const std::string& run_id, LeaseWork work,
                                        LeaseTiming timing) {
  auto lease = HeldLease<S>::take(store, run_id, timing, work);
  if constexpr (requires(const SvcFileError& failure) { store.give_way_for(failure, work); }) {
    if (!lease && store.give_way_for(lease.error(), work))
      return HeldLease<S>::take(store, run_id, timing, work);
  }
  return lease;
}

}  // namespace destination_lease_detail

// The layer of the destination `T` that stores its objects, and holds its
// lease.
template <class T>
using LeaseLayerOf =
    std::remove_reference_t<decltype(destination_kind::stored_objects_of(std::declval<T&>()))>;

// The lease of the destination `T`, held at the layer that stores its
// objects.
template <class T>
using DestinationLease = HeldLease<LeaseLayerOf<T>>;

// The store a command works through under the lease of `T`
// (lease_kept_store.h): every transfer through it keeps the lease it holds.
template <class T>
using LeaseKept = LeaseKeptStore<T, LeaseLayerOf<T>>;

// After a take of the lease for `run_id` failed with `failure`: unless it
// was refused (DestinationLeaseHeld), deletes the lease when it names
// `run_id` (lease::release_if_named). Reports nothing.
template <class T>
void release_after_failed_take(T& destination, std::string_view run_id,
                               const SvcFileError& failure) {
  if (failure.template is<svc_error::DestinationLeaseHeld>()) return;
  lease::release_if_named(destination_kind::stored_objects_of(destination), run_id);
}

// take_lease with a failed take's lease left for the caller to delete
// (release_after_failed_take): the backup run's, whose end step does.
template <class T>
SvcResult<DestinationLease<T>> take_lease_releasing_later(T& destination, const std::string& run_id,
                                                          LeaseWork work, LeaseTiming timing = {}) {
  auto& stored = destination_kind::stored_objects_of(destination);
  using Store = std::remove_reference_t<decltype(stored)>;
  auto lease = destination_lease_detail::take_giving_way<Store>(stored, run_id, work, timing);
  if (lease) {
    // Kept as a transfer is: a lease already lost lowers nothing, and one
    // that goes while the records are settled is kept meanwhile.
    (void)lease->kept([&]() -> SvcResult<void> {
      delete_records::finish_interrupted(destination);
      return {};
    });
  }
  return lease;
}

// Takes the lease of `destination` for `run_id` and `work` (HeldLease::take;
// at a full folder, for work that frees space, once more after its
// reserve gave way, as above), then finishes this computer's
// interrupted deletes there. A take that failed leaves no lease of `run_id`
// behind that it can see (release_after_failed_take). The holder keeps it
// through work that may outlast its lifetime by working through the store
// that holds it (LeaseKept).
template <class T>
SvcResult<DestinationLease<T>> take_lease(T& destination, const std::string& run_id, LeaseWork work,
                                          LeaseTiming timing = {}) {
  auto lease = take_lease_releasing_later(destination, run_id, work, timing);
  if (!lease) release_after_failed_take(destination, run_id, lease.error());
  return lease;
}

// Takes it under run_id_for's id.
template <class T>
auto take_lease(T& destination, LeaseWork work, LeaseTiming timing = {}) {
  return take_lease(destination, run_id_for(destination), work, timing);
}

}  // namespace qm
