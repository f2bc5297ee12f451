// restore_backup_generation's steps 1 to 9 (backup_dispatch_restore.h):
// the request's checks (the target's in backup_dispatch_restore_target.h),
// the destination opened and its generation found, the engine's restore
// under the lease, and its outcome told and answered.
#include "api-host/backup/backup_dispatch_restore.h"

#include <string>
#include <utility>
#include <vector>

#include "api-host/backup/backup_dispatch_encrypted.h"
#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_dispatch_restore_target.h"
#include "api-host/backup/backup_errors.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/generations.h"
#include "backup/engine/restore.h"
#include "backup/engine/restore_run.h"
#include "toolkit/audit_emit.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_restore_detail {

namespace fs = std::filesystem;
using destination::BackupManifest;
using destination::GenerationId;

// What the restore works towards once the request is checked.
struct RestorePlan {
  // Held by reference, so the request must outlive the plan. It is kept for the id as the user
  // wrote it, which the events report.
  const RestoreRequest& req;
  GenerationId generation;
  // Already canonical, and used twice: for the free-space check and for composing the target.
  fs::path parent;
  std::string name;
};

// Step 6's choice: the first readable generation the id names.
RestoreResult<BackupManifest> find_generation(std::vector<destination::ListedGeneration> listed,
                                              const GenerationId& generation) {
  for (auto& listed_generation : listed) {
    // The manifest can be moved out because the list was taken by value and is dropped on return.
    if (listed_generation.generation_id == generation) return std::move(listed_generation.manifest);
  }
  // An empty list also ends here.
  return std::unexpected(failure(BackupErrorStep::generation_not_found,
                                 "no generation with that id is present in the destination's "
                                 "manifests"));
}

// Step 6.
template <BackupTransport T>
RestoreResult<void> check_generation(T& destination, const RestorePlan& plan,
                                     const RestoreSeams& seams) {
  // This runs before the lease is taken, so another run may still change the destination
  // afterwards. The manifest found here serves the checks below and is then dropped: run_restore
  // gets the generation id alone, and the outcome is built from the manifest it returns.
  auto listed = generations::list_manifests(destination);
  if (!listed) return std::unexpected(svc_error_text(listed.error()));
  auto manifest = find_generation(std::move(*listed), plan.generation);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto restorable = restore::check_restorable(*manifest); !restorable) {
    return std::unexpected(svc_error_text(restorable.error()));
  }
  // The parent is measured because the target may not exist yet and the staging folder is made
  // beside it.
  return check_restore_space(plan.parent, *manifest, seams.free_space);
}

RestoreResult<RestoreOutcomeDto> succeeded(const RestorePlan& plan, const RestoreTarget& target,
                                           const BackupManifest& manifest, bool encrypted) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "restore_succeeded",
                           {{"generation_id", plan.req.generation_id},
                            {"notebook_id", manifest.notebook_id},
                            {"restored_path", target.text},
                            {"entries", manifest.entries.size()}});
  return RestoreOutcomeDto{target.text, static_cast<double>(manifest.entries.size()),
                           manifest.notebook_id, encrypted};
}

RestoreResult<RestoreOutcomeDto> failed(const RestorePlan& plan, const RestoreTarget& target,
                                        const SvcFileError& error) {
  // cleaned_up repeats what compose_target noted before the engine ran; the disk is not looked at
  // again. If the user had chosen an empty folder that already existed, the value is false, since
  // that folder is still there after the failure.
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "restore_failed",
                           {{"generation_id", plan.req.generation_id},
                            {"attempted_path", target.text},
                            {"cleaned_up", target.absent},
                            {"reason", error.display()}});
  return std::unexpected(svc_error_text(error));
}

// Steps 6 to 9 over the opened destination.
template <BackupTransport T>
RestoreResult<RestoreOutcomeDto> restore_from(T& destination, const RestorePlan& plan,
                                              const RestoreSeams& seams) {
  // Returns without an event, as no restore has begun; the same holds for a target that cannot be
  // composed.
  if (auto found = check_generation(destination, plan, seams); !found) {
    return std::unexpected(std::move(found.error()));
  }
  auto target = compose_target(plan.parent, plan.name);
  if (!target) return std::unexpected(std::move(target.error()));
  auto restored = restore::run_restore(
      destination, plan.generation, target->path, [&](restore::RestoreStep step) {
        // before_publish is empty unless a test sets it, and calling an empty std::function
        // throws, hence the second condition.
        if (step == restore::RestoreStep::publish && seams.before_publish) {
          seams.before_publish(target->path);
        }
      });
  // Must come before the general failure below: a refused lease is an error too, and would
  // otherwise be logged as restore_failed although no restore started.
  if (!restored && restored.error().lease_refused) {
    return std::unexpected(svc_error_text(restored.error().error));
  }
  if (!restored) return failed(plan, *target, restored.error().error);
  // The encryption state is read before succeeded is entered, so before its event is written.
  return succeeded(plan, *target, *restored, destination_is_encrypted(destination));
}

}  // namespace backup_dispatch_restore_detail

RestoreResult<RestoreOutcomeDto> restore_backup_generation(const RestoreRequest& req,
                                                           BackupCommandParts& parts) {
  // Default seams mean the system's own free-space query and no hook before publishing.
  return restore_backup_generation_using(req, parts, RestoreSeams{});
}

RestoreResult<RestoreOutcomeDto> restore_backup_generation_using(const RestoreRequest& req,
                                                                 BackupCommandParts& parts,
                                                                 const RestoreSeams& seams) {
  using namespace backup_dispatch_restore_detail;
  // The request's own fields are checked first, so a malformed id, name or folder is answered
  // without opening the destination.
  auto generation = destination::parse_generation_id(req.generation_id);
  if (!generation) return std::unexpected(svc_error_text(generation.error()));
  auto name = check_folder_name(req.folder_name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto parent = canonical_parent(req.into_parent_dir);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Needs the canonical parent: a path still holding a symlink or ".." could lie inside the
  // notebook without looking so.
  if (auto placed = check_placement(*parent, parts, req.destination); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  auto opened = open_for(parts, req.destination, destination_operation::kRestore);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // generation, parent and name are moved from here, so this has to follow check_placement, which
  // still reads the parent. The plan and the seams are captured by reference below and live until
  // with_key returns.
  const RestorePlan plan{req, std::move(*generation), std::move(*parent), std::move(*name)};
  return with_key<RestoreOutcomeDto>(
      *opened, [&](auto& destination) { return restore_from(destination, plan, seams); });
}

}  // namespace qm::backup_dispatch
