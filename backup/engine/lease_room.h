// Taking a destination's lease when its volume is full. A restore or a
// delete of a generation is how a user gets out of a full backup drive, and
// each writes the lease first: at a folder that keeps a reserve
// (FolderTransport::give_way_for), the reserve gives way for such work and
// the lease is tried once more. The reserve comes back at the next opening
// that finds room for it (FolderTransport::ensure_reserve). A backup run
// never has it, whatever filled the volume; elsewhere, and at a folder
// without an intact reserve, the first answer stands.
#pragma once

#include <string>

#include "backup/format/held_lease.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"

namespace qm::lease_room {

// HeldLease::take, once more after the reserve gave way for `work`.
template <lease::LeaseStore S>
SvcResult<HeldLease<S>> take(S& store, const std::string& run_id, LeaseWork work) {
  auto lease = HeldLease<S>::take(store, run_id);
  if constexpr (requires(const SvcFileError& failure) { store.give_way_for(failure, work); }) {
    if (!lease && store.give_way_for(lease.error(), work)) return HeldLease<S>::take(store, run_id);
  }
  return lease;
}

}  // namespace qm::lease_room
