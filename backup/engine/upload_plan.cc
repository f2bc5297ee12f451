// The plan's decisions: which file is already at the destination, the
// order of the plan, and the warning of what the walk left out.
#include "backup/engine/upload.h"
#include "backup/objects/stable_order.h"
#include "toolkit/audit_emit.h"

namespace qm::backup_run {

bool is_shared_key(std::string_view key) {
  return key.starts_with(kSharedFolder) && key.substr(kSharedFolder.size()).starts_with('/');
}

PlanBuilder::PlanBuilder(const destination::BackupManifest* previous, std::uint64_t skipped,
                         const AcknowledgedUploads* acknowledged)
    : acknowledged_(acknowledged) {
  plan_.skipped = skipped;
  if (previous == nullptr) return;
  for (const destination::ManifestEntry& entry : previous->entries) {
    recorded_.insert_or_assign(std::string_view(entry.path), &entry);
  }
}

void PlanBuilder::add_own(const BundleFile& file) { add_write(file); }

std::optional<std::string> PlanBuilder::vouched_for(const BundleFile& file,
                                                    const ObjectKey& stored_name) const {
  if (const auto recorded = recorded_.find(file.key);
      recorded != recorded_.end() && recorded->second->size == file.size) {
    return recorded->second->sha256;
  }
  if (acknowledged_ == nullptr) return std::nullopt;
  // Under the name the put wrote: at a sealed destination whose name key
  // changed since, the same key names another object, which nobody vouches
  // for.
  if (const auto put = acknowledged_->find(file.key);
      put != acknowledged_->end() && put->second.size == file.size &&
      put->second.stored_name == stored_name.text()) {
    return put->second.sha256;
  }
  return std::nullopt;
}

void PlanBuilder::add_shared(const BundleFile& file, const ObjectKey& stored_name,
                             const std::optional<ObjectMeta>& head) {
  if (!head || head->size != file.size) return add_write(file);
  auto sha256 = vouched_for(file, stored_name);
  if (!sha256) return add_write(file);
  plan_.entries.push_back({UploadPlanEntry::Present{file.size, file.key, std::move(*sha256)}});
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
