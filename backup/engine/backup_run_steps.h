// The body of backup_run::run_backup (backup_run.h), which a template must
// show to every caller.
#pragma once

#include "backup/engine/backup_run.h"
#include "svc-file/errors/backup.h"

namespace qm::backup_run {

template <BackupTransport T>
SvcResult<BackupRunOutcome> run_backup(const BundleConnection&, const std::filesystem::path&,
                                       T&, const StepObserver&) {
  return std::unexpected(SvcFileError(svc_error::BackupIo{"write", "backup runs are not built yet"}));
}

}  // namespace qm::backup_run
