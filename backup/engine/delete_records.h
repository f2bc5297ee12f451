// The records that close a generation delete's kill window on the cautious
// side. A delete deletes the generation's manifest first and lowers the
// reclaim watermark after, so that the watermark is never below the
// generations the destination holds; a kill between the two leaves it above
// them, and every later reclaim there would be refused until the next delete
// or a rebuild. So just before the manifest goes, the delete writes a
// DeleteRecord (backup/format/delete_record.h) into this computer's work
// folder (platform/work_folder.h), and removes it once the watermark is
// lowered:
//
//   <work folder>/generation-delete-<pid>-<started>-<machine>-XXXXXX
//
// (an owned name, platform/owned_temp.h: the process that wrote it, on this
// computer). The work folder's own sweep leaves these alone: a killed
// delete's record must outlive its process. The next time this computer
// takes the lease at a destination (take_lease, destination_lease.h: a run,
// a restore, a delete, a rebuild), finish_interrupted settles the records
// there whose process is gone, before anything else:
//   - the generation's manifest still there (the kill came before its
//     delete): nothing to finish, the record goes;
//   - the manifest gone, and the watermark's committed counts still those
//     the record stored: the destination's generations are listed and read
//     again, then the watermark loaded again (and asked the same), and each
//     count lowered to the smaller of the stored one and the larger of the
//     recorded and the fresh one; a reservation made meanwhile is kept
//     (reclaim_mark.h). The recorded counts are a listing too, and as able
//     to be stale; and equal counts do not mean nothing was committed
//     since, for a commit of an ordinal not above the highest committed
//     writes nothing (a slower run that reserved before the delete). So
//     what the destination shows now is a floor: it can keep the watermark
//     from going too low, never take it lower than the record would. A
//     lowering is written on the audit trail
//     ("backup_generation_delete_finished", the counts before and after);
//     the record goes;
//   - the manifest gone but the watermark moved since (another computer's
//     run committed, another delete lowered it, a rebuild set it): lowering
//     it to the recorded counts could put it below generations committed
//     since, so it stays as it is (above the listing at worst, the
//     cautious side, until the next delete or a rebuild); the record goes;
//   - the destination did not answer, or its generations could not be
//     listed and read again: the record stays for the next lease.
// A record that cannot be read or does not parse lowers nothing on a guess
// and is removed, so it never costs more than one look; one of a newer
// version is left for the build that wrote it. A record of a live process
// (a delete running now) or of another computer (a work folder on a shared
// home) is never touched, nor is one of another destination. Where this
// computer has no identity to tell its own records by, none is written,
// since none could ever be finished: a kill there leaves the watermark
// above, as where no work folder can be had. Finishing never fails the
// command that took the lease: whatever it could not settle stays above,
// the cautious side.
//
// The file is written whole and durably (a private 0600 file in the 0700
// work folder, synced, renamed into place, the folder synced) before the
// manifest's delete. Where no work folder can be had (no cache folder, no
// home), or the write fails, the delete goes on without a record: the
// system's shared temporary folder is no place for it, and without one a
// kill only leaves the watermark above.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/destination/destination_layout.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/format/delete_record.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/objects/object_interface.h"
#include "platform/process_identity.h"

namespace qm::delete_records {

inline constexpr std::string_view kRecordPrefix = "generation-delete-";

// A record written by this process, removed when it goes unless kept.
class HeldRecord {
 public:
  explicit HeldRecord(std::filesystem::path path) : path_(std::move(path)) {}
  HeldRecord(HeldRecord&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  HeldRecord& operator=(HeldRecord&&) = delete;
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;
  ~HeldRecord() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the file now (failures ignored).
  void remove();
  // Leaves the file for a lease taken once this process is gone.
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;  // empty once removed or kept
};

// Writes `record` into the work folder under the name of its owner
// (owner_pid, owner_started) on this computer; none when there is no work
// folder, the write failed, or this computer has no identity to find the
// record by again.
std::optional<HeldRecord> write(const DeleteRecord& record);

// The record of this process's delete of `generation`, holding what the
// pre-read saw: the watermark `stored` and what the destination held without
// the generation, `seen`. None is written, and none answered, when the
// lowering the delete owes would change nothing (no watermark, or none of its
// committed counts above `seen`).
std::optional<HeldRecord> record_delete(std::string destination_id,
                                        const destination::GenerationId& generation,
                                        const std::optional<ReclaimWatermark>& stored,
                                        GenerationObservation seen);

// A record in the work folder whose process on this computer is gone; the
// record none when it did not read (or was of another owner than its name).
struct StaleRecord {
  std::filesystem::path path;
  std::optional<DeleteRecord> record;
};

// Every stale record in the work folder, in no particular order.
std::vector<StaleRecord> stale_records();

// Removes the file at `path`, ignoring failures.
void remove_record(const std::filesystem::path& path);

// Whether finishing `record` may lower `stored`: the committed counts are
// still those the record stored, and the recorded ones below them.
bool owes_lowering(const std::optional<ReclaimWatermark>& stored, const DeleteRecord& record);

// What finishing `record` writes over `stored`, the destination now showing
// `fresh`: each committed count lowered to the smaller of the stored one and
// the larger of the recorded and the fresh one; none when no lowering is
// owed or nothing would go down.
std::optional<ReclaimWatermark> finished_watermark(const std::optional<ReclaimWatermark>& stored,
                                                   const DeleteRecord& record,
                                                   GenerationObservation fresh);

// The audit line of a finish of `record` that lowered its destination's
// watermark from `before` to `after`.
void emit_finished(const DeleteRecord& record, const ReclaimWatermark& before,
                   const ReclaimWatermark& after);

// Whether `record`, of this destination, is settled (see above), the lease
// held.
template <BackupTransport T>
bool settle(T& destination, const DeleteRecord& record) {
  auto key = destination::manifest_object_key(record.generation_id);
  if (!key) return true;  // no manifest ever had that name: nothing to finish
  auto manifest = destination_kind::stored_objects_of(destination).head(*key);
  if (!manifest) return false;
  if (*manifest) return true;
  // A first look spares the listing when no lowering is owed.
  auto before = reclaim_mark::load(destination);
  if (!before) return false;
  if (!owes_lowering(*before, record)) return true;
  // Observed first and the watermark loaded last, so that what is written
  // comes from a watermark read after the listing, not before it.
  auto fresh = reclaim_mark::observe_now(destination);
  if (!fresh) return false;
  auto stored = reclaim_mark::load(destination);
  if (!stored) return false;
  const auto lowered = finished_watermark(*stored, record, *fresh);
  if (!lowered) return true;
  auto written = reclaim_mark::store_keeping_reservations(destination, *lowered);
  if (!written) return false;
  emit_finished(record, **stored, *written);
  return true;
}

// Settles this computer's stale records of `destination`, whose lease the
// caller holds.
template <BackupTransport T>
void finish_interrupted(T& destination) {
  const std::string destination_id = destination_kind::destination_id_of(destination);
  for (const StaleRecord& stale : stale_records()) {
    if (!stale.record) {
      remove_record(stale.path);
      continue;
    }
    if (stale.record->format_version > DeleteRecord::kFormatVersion) continue;
    if (stale.record->destination_id != destination_id) continue;
    if (settle(destination, *stale.record)) remove_record(stale.path);
  }
}

}  // namespace qm::delete_records
