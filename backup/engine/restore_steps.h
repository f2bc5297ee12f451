// The steps of a restore of one generation into a new notebook folder,
// numbered once, in the order they are entered. restore_run.h holds 1 to 4
// and 11, the work around the transfer that needs the destination's lease;
// restore_into.h holds 5 to 10, which the engine driver and the backup
// benchmark also run alone, without a lease.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qm::restore {

enum class RestoreStep : std::uint8_t {
  lease,          //  1. the destination's lease taken, killed deletes there finished (none
                  //     at a destination without room for it: restore_run.h)
  declaration,    //  2. the encryption declaration read and matched to the kind
  manifest,       //  3. the generation's manifest read, its paths checked; it drives the rest
  started,        //  4. restore_started emitted
  name_key,       //  5. the object-name key derived (sealed kinds), wiped as step 10 ends
  target,         //  6. the target found absent or an empty folder
  staging,        //  7. the staging folder made beside the target
  fetch,          //  8. every entry in the manifest's order, then the snapshot, fetched and checked
  replica_check,  //  9. the fetched snapshot checked as a replica
  publish,        // 10. the staging folder renamed to the target, its folder flushed
  end,            // 11. restore_succeeded or restore_failed emitted, the lease released
};
constexpr std::array<std::string_view, 11> enum_words(RestoreStep) {
  return {"lease",   "declaration", "manifest",      "started", "name_key", "target",
          "staging", "fetch",       "replica_check", "publish", "end"};
}

// Told each step as the restore enters it, before the step does anything.
using RestoreObserver = std::function<void(RestoreStep)>;

}  // namespace qm::restore
