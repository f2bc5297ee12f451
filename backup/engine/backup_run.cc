#include "backup/engine/backup_run.h"

#include <utility>
#include <variant>

#include "svc-file/errors/backup.h"
#include "svc-file/errors/destination.h"
#include "svc-file/errors/encryption.h"
#include "svc-file/errors/rollback.h"

namespace qm::backup_run {

std::string_view step_word(const SvcFileError& error) {
  using namespace svc_error;
  if (error.is<PreMigrationBackupFailed>()) return "snapshot";
  if (error.is<DestinationUnavailable>()) return "destination_unavailable";
  if (error.is<DestinationObjectTooLarge>()) return "object_too_large";
  if (error.is<DestinationInsufficientSpace>()) return "destination_space";
  if (error.is<DestinationLeaseHeld>()) return "concurrent_run";
  if (error.is<BackupSourceIntegrity>()) return "source_integrity";
  if (error.is<BackupGateFailed>()) return "gate";
  return "write";
}

SvcResult<BackupRunOutcome> run_backup(const BundleConnection& connection,
                                       const std::filesystem::path& root,
                                       OpenedDestination& destination,
                                       const StepObserver& observer) {
  return std::visit(
      [&](auto& access) {
        return std::visit(
            [&](auto& state) -> SvcResult<BackupRunOutcome> {
              if constexpr (requires { state.reason; }) {
                // No key at hand: only a plain run could go on, and the
                // destination declares encryption.
                return std::unexpected(SvcFileError(
                    svc_error::BackupEncryptionStateMismatch{"encrypted", "not encrypted"}));
              } else {
                return run_backup(connection, root, state.transport, observer);
              }
            },
            access.state);
      },
      destination);
}

}  // namespace qm::backup_run
