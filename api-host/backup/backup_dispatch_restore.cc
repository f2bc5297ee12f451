#include "api-host/backup/backup_dispatch_restore.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api-host/backup/backup_errors.h"
#include "api-host/notebook_state.h"
#include "api-host/notebook_state_user_paths.h"
#include "backup/objects/saturating.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_restore_detail {

namespace fs = std::filesystem;

constexpr std::string_view kFolderUnusable = "the folder you chose could not be used: ";
constexpr std::string_view kForbidden = "a backup cannot be restored inside ";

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
    message = "that folder name cannot be used (" + std::string(reason) + ")";
  }
  return failure(BackupErrorStep::restore_name_rejected, std::move(message));
}

BackupCommandError parent_unusable(std::string_view why) {
  return failure(BackupErrorStep::destination_unavailable,
                 std::string(kFolderUnusable) + std::string(why));
}

// The chosen folder, canonical. A relative path is refused rather than
// resolved against the program's working folder, which the user never sees.
RestoreResult<fs::path> canonical_parent(const std::string& text) {
  if (!text.starts_with('/')) return std::unexpected(parent_unusable("the path is not absolute"));
  auto canonical = canonicalize(text);
  if (!canonical) return std::unexpected(parent_unusable(canonical.error().display()));
  struct stat st{};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(parent_unusable("it is not a folder"));
  }
  return std::move(*canonical);
}

// The open notebook's root, canonical, read under the notebook's mutex;
// none when no notebook is open or its root cannot be resolved.
std::optional<fs::path> open_notebook_root(NotebookHandle& handle) {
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

RestoreResult<void> check_placement(const fs::path& parent, BackupCommandParts& parts,
                                    const DestinationRef& destination) {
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

}  // namespace backup_dispatch_restore_detail

RestoreResult<RestoreOutcomeDto> restore_backup_generation(const RestoreRequest& req,
                                                           BackupCommandParts& parts) {
  return restore_backup_generation_using(req, parts, RestoreSeams{});
}

RestoreResult<RestoreOutcomeDto> restore_backup_generation_using(const RestoreRequest& req,
                                                                 BackupCommandParts& parts,
                                                                 const RestoreSeams& seams) {
  using namespace backup_dispatch_restore_detail;
  auto selector = destination::parse_generation_id(req.generation_id);
  if (!selector) return std::unexpected(svc_error_text(selector.error()));
  auto name = notebook_state::validate_folder_name(req.folder_name);
  if (!name) return std::unexpected(name_rejected(name.error()));
  auto parent = canonical_parent(req.into_parent_dir);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (auto placed = check_placement(*parent, parts, req.destination); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return restore_generation(parts, req, *selector, *parent, *name, seams);
}

RestoreResult<void> check_restore_space(const std::filesystem::path& parent,
                                        const destination::BackupManifest& manifest,
                                        const FreeSpaceFn& free_space) {
  std::uint64_t needed = manifest.snapshot.size;
  for (const auto& entry : manifest.entries) needed = saturating_add(needed, entry.size);
  auto available = free_space(parent);
  if (!available || *available >= needed) return {};
  return std::unexpected(failure(BackupErrorStep::restore_target_space,
                                 "the restored copy needs about " + std::to_string(needed) +
                                     " bytes and the folder you chose has " +
                                     std::to_string(*available) + " free"));
}

}  // namespace qm::backup_dispatch
