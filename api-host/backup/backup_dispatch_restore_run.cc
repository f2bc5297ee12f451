// The restore of one generation once the request is checked
// (backup_dispatch_restore.h), in this order.
//
// Before the lease, a failure answering at once with nothing written and no
// event:
//   1. The destination opened for "restore"; a locked one answers its
//      destination_locked failure.
//   2. Its generations listed.
//   3. The first listed generation the selector names (generation_not_found
//      when none does; one without a manifest is never listed).
//   4. Its paths checked as ones a backup holds, and its size against the
//      free space of the parent folder (restore_target_space).
//   5. The target's path composed from the parent and the name
//      (destination_unavailable when it cannot be).
//   6. Whether the target is absent, noted: only then does a failure leave
//      nothing of it.
//   7. The destination's lease taken under the restore's own run id,
//      "restore-<process id>-<nanoseconds since 1970>"; refused while
//      another run's lease is live (concurrent_run).
// Under the lease, each failure going to the failure ending:
//   8. The declaration read: present exactly when the destination is sealed.
//   9. The generation's manifest read: it is still there.
//  10. restore_started.
// Steps 11 to 18 are the engine's restore (restore::restore_into,
// backup/engine/restore_into.h):
//  11. The object-name key derived (a sealed destination).
//  12. The target absent or an empty folder.
//  13. The manifest read again and its paths checked again; it drives the
//      rest.
//  14. A private staging folder made beside the target.
//  15. Every entry, in the manifest's order, fetched into the staging folder
//      and checked against its size and checksum.
//  16. The snapshot fetched the same way, then checked as a replica.
//  17. The staging folder published as the target in one rename.
//  18. The object-name key wiped.
//  19. The engine's restore_succeeded, or its restore_failed for a failure
//      of steps 12 to 17 (none for steps 8 and 9).
//  20. The lease released.
//  21. Success: restore_succeeded with the restored path, and the reply,
//      which says whether the destination is encrypted (read afresh).
//      Failure: the staging folder is already gone and the target was never
//      touched; restore_failed with the attempted path and cleaned_up (the
//      target was absent at step 6), and the failure's reply.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "api-host/backup/backup_dispatch_encrypted.h"
#include "api-host/backup/backup_dispatch_open.h"
#include "api-host/backup/backup_dispatch_restore.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/notebook_state_user_paths.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/destination_kind.h"
#include "backup/engine/destination_lease.h"
#include "backup/engine/generations.h"
#include "backup/engine/restore.h"
#include "backup/engine/restore_into.h"
#include "backup/engine/verify.h"
#include "backup/format/encryption_declaration.h"
#include "backup/objects/errors/backup.h"
#include "toolkit/audit_emit.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_restore_run_detail {

namespace fs = std::filesystem;
using destination::BackupManifest;
using destination::GenerationId;

// What the restore works towards once the generation is found.
struct RestorePlan {
  const RestoreRequest& req;
  const GenerationId& selector;
  fs::path target;
  std::string target_text;
  bool target_absent = false;  // nothing of the target may be left on failure
};

std::string generation_word(const GenerationId& selector) { return selector.value_or("legacy"); }

// The run the lease names: this process and the moment, in nanoseconds.
std::string restore_run_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return "restore-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

// The first readable generation the selector names; an incomplete one (no
// manifest) is never listed.
RestoreResult<BackupManifest> find_generation(std::vector<destination::ListedGeneration> listed,
                                              const GenerationId& selector) {
  for (auto& generation : listed) {
    if (generation.generation_id == selector) return std::move(generation.manifest);
  }
  return std::unexpected(failure(BackupErrorStep::generation_not_found,
                                 "no generation with that id is present in the destination's "
                                 "manifests"));
}

RestoreResult<RestorePlan> plan_target(const RestoreRequest& req, const GenerationId& selector,
                                       const fs::path& parent, const std::string& name) {
  auto target = notebook_state::resolve_new_notebook_path(parent.string(), name);
  if (!target) {
    return std::unexpected(failure(BackupErrorStep::destination_unavailable,
                                   "the chosen folder could not be used (" + target.error() + ")"));
  }
  RestorePlan plan{req, selector, fs::path(*target), *target};
  std::error_code error;
  plan.target_absent = fs::symlink_status(plan.target, error).type() == fs::file_type::not_found;
  return plan;
}

// Steps 8 and 9: the destination's state suits its kind, and the generation
// is still there.
template <BackupTransport T>
SvcResult<void> check_destination(T& destination, const GenerationId& selector) {
  if (auto state = verify::check_encryption_state(destination); !state) return state;
  auto held = generations::read_manifest(destination, selector);
  if (!held) return std::unexpected(std::move(held.error()));
  return {};
}

void emit_started(std::string_view destination_id, const RestorePlan& plan) {
  audit_emit::emit_success(
      audit_emit::kBundleLifecycle, "restore_started",
      {{"destination_id", destination_id}, {"generation_id", generation_word(plan.selector)}});
}

// The engine's own account of the work under the lease.
void emit_work_outcome(std::string_view destination_id, const RestorePlan& plan,
                       const SvcResult<BackupManifest>& restored) {
  if (restored) {
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "restore_succeeded",
                             {{"destination_id", destination_id},
                              {"generation_id", generation_word(plan.selector)},
                              {"notebook_id", restored->notebook_id},
                              {"entries", restored->entries.size()},
                              {"streamed", true}});
  } else {
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "restore_failed",
                             {{"destination_id", destination_id},
                              {"generation_id", generation_word(plan.selector)},
                              {"reason", restored.error().display()}});
  }
}

RestoreResult<RestoreOutcomeDto> succeeded(const RestorePlan& plan, const BackupManifest& manifest,
                                           bool encrypted) {
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "restore_succeeded",
                           {{"generation_id", plan.req.generation_id},
                            {"notebook_id", manifest.notebook_id},
                            {"restored_path", plan.target_text},
                            {"entries", manifest.entries.size()}});
  return RestoreOutcomeDto{plan.target_text, static_cast<double>(manifest.entries.size()),
                           manifest.notebook_id, encrypted};
}

// The staging folder is already gone with everything in it, and the target
// was never touched.
RestoreResult<RestoreOutcomeDto> failed(const RestorePlan& plan, const SvcFileError& error) {
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "restore_failed",
                           {{"generation_id", plan.req.generation_id},
                            {"attempted_path", plan.target_text},
                            {"cleaned_up", plan.target_absent},
                            {"reason", error.display()}});
  return std::unexpected(svc_error_text(error));
}

// Steps 8 to 19; a failure of the first two is not the engine's to report.
template <BackupTransport T>
SvcResult<BackupManifest> work_under_lease(T& destination, const RestorePlan& plan,
                                           const RestoreSeams& seams) {
  if (auto checked = check_destination(destination, plan.selector); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::string destination_id = destination_kind::destination_id_of(destination);
  emit_started(destination_id, plan);
  auto restored = restore::restore_into(
      destination, plan.selector, plan.target, [&](restore::RestoreStep step) {
        if (step == restore::RestoreStep::publish && seams.before_publish) {
          seams.before_publish(plan.target);
        }
      });
  emit_work_outcome(destination_id, plan, restored);
  return restored;
}

// Steps 7 to 21. No event comes before the lease is held.
template <BackupTransport T>
RestoreResult<RestoreOutcomeDto> restore_under_lease(T& destination, const RestorePlan& plan,
                                                     const RestoreSeams& seams) {
  auto lease = take_lease(destination, restore_run_id());
  if (!lease) return std::unexpected(svc_error_text(lease.error()));
  SvcResult<BackupManifest> restored = work_under_lease(destination, plan, seams);
  lease->release();
  if (!restored) return failed(plan, restored.error());
  return succeeded(plan, *restored, destination_is_encrypted(destination));
}

// Steps 2 to 6, before the lease: the generation, whether its paths may be
// written, the space and the target. A failure here answers at once.
template <BackupTransport T>
RestoreResult<RestoreOutcomeDto> restore_from(T& destination, const RestoreRequest& req,
                                              const GenerationId& selector, const fs::path& parent,
                                              const std::string& name, const RestoreSeams& seams) {
  auto listed = generations::list_manifests(destination);
  if (!listed) return std::unexpected(svc_error_text(listed.error()));
  auto manifest = find_generation(std::move(*listed), selector);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto restorable = restore::check_restorable(*manifest); !restorable) {
    return std::unexpected(svc_error_text(restorable.error()));
  }
  if (auto fits = check_restore_space(parent, *manifest, seams.free_space); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  auto plan = plan_target(req, selector, parent, name);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return restore_under_lease(destination, *plan, seams);
}

}  // namespace backup_dispatch_restore_run_detail

RestoreResult<RestoreOutcomeDto> restore_generation(
    BackupCommandParts& parts, const RestoreRequest& req, const destination::GenerationId& selector,
    const std::filesystem::path& parent, const std::string& name, const RestoreSeams& seams) {
  using namespace backup_dispatch_restore_run_detail;
  auto opened = open_for(parts, req.destination, destination_operation::kRestore);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return with_key<RestoreOutcomeDto>(*opened, [&](auto& destination) {
    return restore_from(destination, req, selector, parent, name, seams);
  });
}

}  // namespace qm::backup_dispatch
