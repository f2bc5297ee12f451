// The plan's decisions: which file is already at the destination, the
// order of the plan, and the warning of what the walk left out.
#include "backup/engine/upload.h"
#include "backup/objects/stable_order.h"
#include "toolkit/audit_emit.h"

namespace qm::backup_run {

bool is_shared_key(std::string_view key) {
  return key.starts_with(kSharedFolder) && key.substr(kSharedFolder.size()).starts_with('/');
}

PlanBuilder::PlanBuilder(const destination::BackupManifest* previous, std::uint64_t skipped) {
  plan_.skipped = skipped;
  if (previous == nullptr) return;
  for (const destination::ManifestEntry& entry : previous->entries) {
    recorded_.insert_or_assign(std::string_view(entry.path), &entry);
  }
}

void PlanBuilder::add_own(const BundleFile& file) { add_write(file); }

void PlanBuilder::add_shared(const BundleFile& file, const std::optional<ObjectMeta>& head) {
  const auto recorded = recorded_.find(file.key);
  const bool present = recorded != recorded_.end() && head && head->size == file.size &&
                       recorded->second->size == file.size;
  if (!present) return add_write(file);
  plan_.entries.push_back(
      {UploadPlanEntry::Present{file.size, file.key, recorded->second->sha256}});
  plan_.already_present = saturating_add(plan_.already_present, 1);
}

void PlanBuilder::add_write(const BundleFile& file) {
  plan_.entries.push_back({UploadPlanEntry::Write{file.key, file.path}});
  plan_.bytes_to_write = saturating_add(plan_.bytes_to_write, file.size);
}

UploadPlan PlanBuilder::finish() && {
  // std::string compares as unsigned bytes: a key that is a prefix of
  // another comes first.
  stable_sort_by(plan_.entries, &UploadPlanEntry::key);
  return std::move(plan_);
}

void report_skipped(std::string_view run_id, std::string_view destination_id,
                    const UploadPlan& plan) {
  if (plan.skipped == 0) return;
  audit_emit::emit_failure(
      audit_emit::kBundleLifecycleFailed, "backup_files_skipped",
      {{"run_id", run_id}, {"destination_id", destination_id}, {"skipped", plan.skipped}});
}

}  // namespace qm::backup_run
