/*
 * Words the answers for a lease that could not be written because the destination had no room.
 * `lease_refusal` in the header chooses between them: an error that carries its own figures goes
 * to `no_room`, while an out-of-space folder goes to `full_drive`, with `quota_spent` deciding
 * whether the quota is named. Every answer has the step `destination_space` and ends with how to
 * try again, in the words of `LeaseDoing`. The functions work from their arguments alone; the
 * caller reads the free space beforehand.
 */
#include "api-host/backup/backup_lease_refusal.h"

#include <string>

namespace qm::backup_dispatch::backup_lease_refusal_detail {

// The room a lease takes on a volume: one block of the file system, 4 KiB
// on those a backup drive carries (the lease itself is a few hundred bytes).
constexpr std::uint64_t kLeaseRoom = 4096;

// Ends without punctuation because each caller continues the sentence.
std::string first_writes(LeaseDoing work, std::uint64_t room) {
  return svc_error::concat(work.doing, " first writes its lease there, which needs ", room,
                           " bytes");
}

// What a write that found no room there while the bytes free cover it
// lacked: a file system out of file entries, or full when written.
constexpr std::string_view kNoRoomForFiles =
    "has no room for new files (its file system is out of file entries or was full when written)";

BackupCommandError full_drive(const std::filesystem::path& root, std::uint64_t available,
                              bool quota, LeaseDoing work) {
  // The quota is ruled out first, since a user's quota can be spent while the volume has plenty
  // free. With 4096 bytes free this branch answers; with 4095 the drive is called full below.
  if (!quota && available >= kLeaseRoom) {
    return failure(BackupErrorStep::destination_space,
                   svc_error::concat("the backup drive holding ", root.string(), " ",
                                     kNoRoomForFiles, ": ", work.doing,
                                     " first writes its lease there. Free up space on that drive, "
                                     "then ",
                                     work.again, " again."));
  }
  const std::string lease = first_writes(work, kLeaseRoom);
  if (quota) {
    return failure(BackupErrorStep::destination_space,
                   svc_error::concat("your disk quota on the backup drive holding ", root.string(),
                                     " is used up: ", lease,
                                     ". Remove some of your files on that drive, then ", work.again,
                                     " again."));
  }
  // Reached only with less than `kLeaseRoom` free, so the two figures agree with the word "full":
  // needs 4096 bytes, and 1000 are free.
  return failure(BackupErrorStep::destination_space,
                 svc_error::concat("the backup drive holding ", root.string(), " is full: ", lease,
                                   ", and ", available,
                                   " are free. Free some space on that drive, "
                                   "then ",
                                   work.again, " again."));
}

// Takes one handler for each kind of cause; only an I/O error can name a quota.
bool quota_spent(const svc_error::UnavailableCause& cause) {
  return svc_error::visit_cause(
      cause, [](std::monostate) { return false; },
      [](IoErrorKind kind) { return kind == IoErrorKind::FilesystemQuotaExceeded; },
      [](TransportErrorKind) { return false; },
      [](const svc_error::RefusedStatus&) { return false; },
      [](const svc_error::ObjectStoreRefusal&) { return false; });
}

BackupCommandError no_room(const svc_error::DestinationInsufficientSpace& space, LeaseDoing work) {
  // Checked before any figures are given, because the free bytes may well cover the lease when
  // file entries are what ran out.
  if (space.short_of == svc_error::SpaceShortOf::file_entries) {
    return failure(BackupErrorStep::destination_space,
                   svc_error::concat("the backup destination ", kNoRoomForFiles, ": ", work.doing,
                                     " first writes its lease there. Free up space there, then ",
                                     work.again, " again."));
  }
  return failure(
      BackupErrorStep::destination_space,
      svc_error::concat("the backup destination is full: ", first_writes(work, space.required),
                        ", and ", space.available, " are free. Free some space there, then ",
                        work.again, " again."));
}

}  // namespace qm::backup_dispatch::backup_lease_refusal_detail
