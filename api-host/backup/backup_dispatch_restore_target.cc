// Steps 2 to 4 of restore_backup_generation (backup_dispatch_restore.h),
// the space check of step 6 and step 7.
#include "api-host/backup/backup_dispatch_restore_target.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "api-host/notebook_state.h"
#include "api-host/notebook_state_user_paths.h"
#include "platform/saturating.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_restore_target_detail {

namespace fs = std::filesystem;

// The reason is appended straight after both prefixes, so they keep their trailing space.
constexpr std::string_view kFolderUnusable = "the folder you chose could not be used: ";
constexpr std::string_view kForbidden = "a backup cannot be restored inside ";

// Turns the one-word reason from validate_folder_name into the sentence shown under the
// restore_name_rejected step. The comparisons are on exact text, so a word renamed in the
// validator falls through to the last branch.
BackupCommandError name_rejected(std::string_view reason) {
  std::string message;
  if (reason == "too_long") {
    message = "that name is too long for a folder";
  } else if (reason == "separator") {
    message = "a folder name cannot contain / or \\";
  } else if (reason == "empty_name") {
    message = "enter a name for the restored folder";
  } else if (reason == "leading_dot") {
    message = "a folder name cannot start with a dot";
  } else if (reason == "control_char") {
    message = "that name contains characters a folder cannot have";
  } else {
    // A reason without a sentence of its own still refuses the name and shows the raw word, for
    // example "that folder name cannot be used (reserved)" if the validator answered "reserved".
    message = "that folder name cannot be used (" + std::string(reason) + ")";
  }
  return failure(BackupErrorStep::restore_name_rejected, std::move(message));
}

BackupCommandError parent_unusable(std::string_view why) {
  return failure(BackupErrorStep::destination_unavailable,
                 std::string(kFolderUnusable) + std::string(why));
}

// The open notebook's root, canonical, read under the notebook's mutex;
// none when no notebook is open or its root cannot be resolved.
std::optional<fs::path> open_notebook_root(NotebookHandle& handle) {
  // The root is copied out so that the guard can go at the end of the inner block; resolving the
  // path then touches the file system without holding the notebook's mutex.
  std::optional<fs::path> root;
  {
    auto guard = handle.active.lock();
    if (guard->has_value()) root = (*guard)->root();
  }
  if (!root) return std::nullopt;
  auto canonical = canonicalize(*root);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

// A folder destination's canonical path; none for a saved destination or a
// path that cannot be resolved.
std::optional<fs::path> folder_destination(const DestinationRef& destination) {
  const auto* folder = std::get_if<DestinationPath>(&destination);
  if (!folder) return std::nullopt;
  auto canonical = canonicalize(folder->path);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

}  // namespace backup_dispatch_restore_target_detail

RestoreResult<std::string> check_folder_name(const std::string& name) {
  auto checked = notebook_state::validate_folder_name(name);
  if (!checked) {
    return std::unexpected(backup_dispatch_restore_target_detail::name_rejected(checked.error()));
  }
  return std::move(*checked);
}

RestoreResult<std::filesystem::path> canonical_parent(const std::string& text) {
  using backup_dispatch_restore_target_detail::parent_unusable;
  // Empty text is refused here as well, since it does not start with a slash.
  if (!text.starts_with('/')) return std::unexpected(parent_unusable("the path is not absolute"));
  auto canonical = canonicalize(text);
  if (!canonical) return std::unexpected(parent_unusable(canonical.error().display()));
  struct stat st{};
  // A path that resolves may still be a regular file, so its type is asked separately. A failing
  // stat gets the same answer as a file.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(parent_unusable("it is not a folder"));
  }
  return std::move(*canonical);
}

RestoreResult<void> check_placement(const std::filesystem::path& parent, BackupCommandParts& parts,
                                    const DestinationRef& destination) {
  using namespace backup_dispatch_restore_target_detail;
  // The comparison is between paths, so `parent` should already have come through
  // canonical_parent; the other side is made canonical in the helper. A root that is none skips
  // the check, and a parent inside both places is reported for the notebook, which is asked first.
  if (auto root = open_notebook_root(parts.notebook); root && is_same_or_below(parent, *root)) {
    return std::unexpected(
        failure(BackupErrorStep::restore_target_forbidden,
                std::string(kForbidden) + "the notebook that is currently open"));
  }
  if (auto folder = folder_destination(destination); folder && is_same_or_below(parent, *folder)) {
    return std::unexpected(failure(BackupErrorStep::restore_target_forbidden,
                                   std::string(kForbidden) + "the backup destination itself"));
  }
  return {};
}

RestoreResult<void> check_restore_space(const std::filesystem::path& parent,
                                        const destination::BackupManifest& manifest,
                                        const FreeSpaceFn& free_space) {
  std::uint64_t needed = manifest.snapshot.size;
  // Plain addition could wrap: a snapshot of 1000 bytes plus an entry of UINT64_MAX would come to
  // 999 and seem to fit. Saturation holds the sum at UINT64_MAX instead.
  for (const auto& entry : manifest.entries) needed = saturating_add(needed, entry.size);
  auto available = free_space(parent);
  // An exact fit passes: 500 bytes needed with 500 free is accepted, with 499 free refused. The
  // failed query is tested first because it has no value to read.
  if (!available || *available >= needed) return {};
  return std::unexpected(failure(BackupErrorStep::restore_target_space,
                                 "the restored copy needs about " + std::to_string(needed) +
                                     " bytes and the folder you chose has " +
                                     std::to_string(*available) + " free"));
}

RestoreResult<RestoreTarget> compose_target(const std::filesystem::path& parent,
                                            const std::string& name) {
  auto target = notebook_state::resolve_new_notebook_path(parent.string(), name);
  if (!target) {
    return std::unexpected(failure(BackupErrorStep::destination_unavailable,
                                   "the chosen folder could not be used (" + target.error() + ")"));
  }
  RestoreTarget composed{std::filesystem::path(*target), *target};
  std::error_code error;
  // symlink_status does not follow a link, so a dangling link at the target counts as present. The
  // error code only keeps the call from throwing: a failure other than not found gives another
  // type, and `absent` stays false.
  composed.absent = std::filesystem::symlink_status(composed.path, error).type() ==
                    std::filesystem::file_type::not_found;
  return composed;
}

}  // namespace qm::backup_dispatch
