// The answer to a delete or a reclaim-mark rebuild whose lease found no room
// at the destination. Each is a way to make room there, and each must write
// its lease first: the answer says so, with the room the lease needs and
// what is free, rather than calling the destination unavailable or giving
// bare figures. Any other failure of the lease answers its error's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <type_traits>

#include "api-host/backup/backup_errors.h"
#include "backup/engine/destination_kind.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"

namespace qm::backup_dispatch {

// The work that writes the lease, in the answer's words: what it is doing
// ("deleting a generation") and how the user tries it again ("delete").
struct LeaseDoing {
  std::string_view doing;
  std::string_view again;
};

inline constexpr LeaseDoing kDeletingGeneration{"deleting a generation", "delete"};
inline constexpr LeaseDoing kRebuildingReclaimMark{"rebuilding the reclaim mark", "rebuild it"};

namespace backup_lease_refusal_detail {

// At a folder on the volume `root`, `available` bytes free there, read
// after the lease's write failed: the full drive (or the spent quota)
// named, and the room a lease needs; or, when `available` covers that room
// and so cannot be why it failed, the drive's want of room for new files.
BackupCommandError full_drive(const std::filesystem::path& root, std::uint64_t available,
                              bool quota, LeaseDoing work);

// Whether `cause` is a spent disk quota rather than a full volume.
bool quota_spent(const svc_error::UnavailableCause& cause);

// At a host (or any destination that tells its room): the room the lease
// asked for and what the destination has; or its want of room for new
// files, as it told it (SpaceShortOf::file_entries).
BackupCommandError no_room(const svc_error::DestinationInsufficientSpace& space, LeaseDoing work);

}  // namespace backup_lease_refusal_detail

// The answer to a lease for `work` not taken with `error`: at a folder
// whose volume is full (its reserve, if it had one, already gone), the full
// drive; at a destination that told its room, that room; else the error's.
template <class T>
BackupCommandError lease_refusal(T& destination, const SvcFileError& error, LeaseDoing work) {
  using namespace backup_lease_refusal_detail;
  if (const auto* space = error.get<svc_error::DestinationInsufficientSpace>()) {
    return no_room(*space, work);
  }
  auto& stored = destination_kind::stored_objects_of(destination);
  if constexpr (KeepsReserve<std::remove_reference_t<decltype(stored)>>) {
    const auto* unavailable = error.get<svc_error::DestinationUnavailable>();
    if (unavailable != nullptr && unavailable->out_of_space()) {
      const auto free = stored.available_space();
      return full_drive(stored.root(), free ? *free : 0, quota_spent(unavailable->cause), work);
    }
  }
  return svc_error_text(error);
}

}  // namespace qm::backup_dispatch
