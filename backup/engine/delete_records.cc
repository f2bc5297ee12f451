#include "backup/engine/delete_records.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/durable_replace.h"
#include "platform/fs.h"
#include "platform/owned_temp.h"
#include "platform/work_folder.h"
#include "toolkit/audit_emit.h"

namespace qm::delete_records {
namespace delete_records_detail {

namespace fs = std::filesystem;

// The record's bytes written to a private file of the work folder `root`
// (named as the work folder's own, which its sweep removes once this
// process is gone) and renamed to `target` there, each step synced; false
// when any failed (the private file then goes, and a record whose folder
// could not be synced too).
bool write_whole(const fs::path& root, const fs::path& target, std::string_view bytes) {
  auto ready = ready_work_root();
  // Without a work root the file would be in the shared temporary folder.
  if (!ready || *ready != root) return false;
  const DurableReplace how{.folder = root,
                           .file_name = target.filename().native(),
                           .temp_names = work_file_names(),
                           .mode = 0600};
  auto written = durable_replace(how, bytes);
  if (written) return true;
  if (written.error().stage == ReplaceStage::sync_folder) remove_record(target);
  return false;
}

// The record at `path`, whose name says it was made by `maker`; none when it
// does not read or names another owner inside.
std::optional<DeleteRecord> read_record(const fs::path& path, const ProcessIdentity& maker) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto record = DeleteRecord::from_json(*text);
  if (!record || record->owner_pid != maker.pid || record->owner_started != maker.started) {
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace delete_records_detail

void HeldRecord::remove() {
  if (!path_.empty()) remove_record(path_);
  path_.clear();
}

std::optional<HeldRecord> write(const DeleteRecord& record) {
  namespace fs = std::filesystem;
  // A record this computer could not tell for its own would never be
  // finished, nor removed.
  if (!owned_temp::knows_this_computer()) return std::nullopt;
  const auto root = work_root();
  if (!root) return std::nullopt;
  const ProcessIdentity owner{record.owner_pid, record.owner_started};
  const fs::path target = *root / random_name_after(owned_temp::stem(kRecordPrefix, owner));
  if (!delete_records_detail::write_whole(*root, target, record.to_json())) return std::nullopt;
  return HeldRecord(target);
}

std::optional<HeldRecord> record_delete(std::string destination_id,
                                        const destination::GenerationId& generation,
                                        const std::optional<ReclaimWatermark>& stored,
                                        GenerationObservation seen) {
  if (!stored || !reclaim_mark::lowered_from(stored, seen)) return std::nullopt;
  const ProcessIdentity self = this_process();
  return write(DeleteRecord{DeleteRecord::kFormatVersion, std::move(destination_id), generation,
                            self.pid, self.started, stored->highest_committed,
                            stored->live_committed, seen.observed_highest, seen.observed_count});
}

std::vector<StaleRecord> stale_records() {
  namespace fs = std::filesystem;
  std::vector<StaleRecord> found;
  const auto root = work_root();
  if (!root) return found;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return found;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!owned_temp::is_stale(name, kRecordPrefix)) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const auto maker =
        ProcessIdentity::from_name(std::string_view(name).substr(kRecordPrefix.size()));
    found.push_back({entry.path(), delete_records_detail::read_record(entry.path(), *maker)});
  }
  return found;
}

void remove_record(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

bool owes_lowering(const std::optional<ReclaimWatermark>& stored, const DeleteRecord& record) {
  return stored && stored->highest_committed == record.stored_highest_committed &&
         stored->live_committed == record.stored_live_committed &&
         reclaim_mark::lowered_from(
             stored, GenerationObservation{record.observed_highest, record.observed_count});
}

std::optional<ReclaimWatermark> finished_watermark(const std::optional<ReclaimWatermark>& stored,
                                                   const DeleteRecord& record,
                                                   GenerationObservation fresh) {
  if (!owes_lowering(stored, record)) return std::nullopt;
  return reclaim_mark::lowered_from(
      stored, GenerationObservation{std::max(record.observed_highest, fresh.observed_highest),
                                    std::max(record.observed_count, fresh.observed_count)});
}

void emit_finished(const DeleteRecord& record, const ReclaimWatermark& before,
                   const ReclaimWatermark& after) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_generation_delete_finished",
                           {{"destination_id", record.destination_id},
                            {"generation_id", record.generation_id.value_or("legacy")},
                            {"before_highest_committed", before.highest_committed},
                            {"before_live_committed", before.live_committed},
                            {"after_highest_committed", after.highest_committed},
                            {"after_live_committed", after.live_committed}});
}

}  // namespace qm::delete_records
