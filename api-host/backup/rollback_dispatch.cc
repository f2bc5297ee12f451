/*
 * Answers the list and erase commands for rollback copies by turning the open notebook's folder
 * into calls on the migrations functions, and their results into reply records whose numbers are
 * doubles. Both handlers get the folder from open_root, which has released the notebook's mutex by
 * the time the disk work starts. With no notebook open, listing succeeds with an empty reply while
 * erasing is refused.
 */
#include "api-host/backup/rollback_dispatch.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "api-host/backup/backup_errors.h"
#include "svc-file/migrations_rollback.h"

namespace qm::rollback_dispatch {
namespace rollback_dispatch_detail {

// The largest 32-bit unsigned value, 2^32 - 1; a double holds it exactly, so the range test has no
// rounding at its edge.
constexpr double kLargestVersion = 4294967295.0;

BackupCommandError erase_refused(std::string message) {
  return {BackupErrorStep::rollback_file_erase, std::move(message), std::nullopt};
}

// The open notebook's folder, copied under the notebook's mutex (a poisoned
// one is read as it is); none when no notebook is open.
std::optional<std::filesystem::path> open_root(NotebookHandle& handle) {
  auto guard = handle.active.lock();
  if (!guard->has_value()) return std::nullopt;
  return (*guard)->root();
}

// A schema version is a whole number that fits 32 bits; NaN and the
// infinities fail the comparisons.
std::optional<std::uint32_t> whole_version(double version) {
  // The range must hold before the cast below, because converting an out-of-range double to an
  // integer is undefined. 3.0 gives 3 and -0.0 gives 0, while 3.5 (truncated to 3), -1.0 and
  // 4294967296.0 give none.
  if (!(version >= 0.0 && version <= kLargestVersion) || std::trunc(version) != version) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(version);
}

RollbackFileDto to_dto(const RollbackFileInfo& info) {
  std::optional<double> modified;
  // An unknown time stays absent in the reply instead of becoming 0, which would read as 1970.
  if (info.modified_unix_secs) modified = static_cast<double>(*info.modified_unix_secs);
  return {static_cast<double>(info.version), static_cast<double>(info.size_bytes), modified};
}

}  // namespace rollback_dispatch_detail

using namespace rollback_dispatch_detail;

std::expected<RollbackFileListDto, BackupCommandError> list_rollback_files(NotebookHandle& handle) {
  const std::optional<std::filesystem::path> root = open_root(handle);
  if (!root) return RollbackFileListDto{{}, false};
  RollbackFileListDto reply{{}, true};
  for (const RollbackFileInfo& info : migrations::list_rollback_files(*root)) {
    reply.files.push_back(to_dto(info));
  }
  return reply;
}

std::expected<RollbackEraseDto, BackupCommandError> erase_rollback_file(
    const EraseRollbackFileRequest& req, NotebookHandle& handle) {
  const std::optional<std::uint32_t> version = whole_version(req.version);
  if (!version) {
    return std::unexpected(
        erase_refused("the request carried a schema version that is not a whole number in range."));
  }
  const std::optional<std::filesystem::path> root = open_root(handle);
  if (!root)
    return std::unexpected(erase_refused("no notebook is open, so there was nothing to erase."));
  auto freed = migrations::erase_rollback_file(*root, *version);
  // A failure of the erase itself goes through the shared conversion; erase_refused is for
  // refusals made before the disk is touched.
  if (!freed) return std::unexpected(backup_dispatch::svc_error_text(freed.error()));
  return RollbackEraseDto{static_cast<double>(*version), static_cast<double>(*freed)};
}

}  // namespace qm::rollback_dispatch
