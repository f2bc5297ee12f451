#include <sys/stat.h>

#include <system_error>

#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_files.h"

namespace qm::filesystem {
namespace folder_outside_notebook_detail {

// A bundle folder holds the file "format.json" (itself, not a link) and the
// file "notebook.db"; either one alone, or as a folder, does not count.
bool is_bundle(const std::filesystem::path& folder) {
  struct stat format{};
  struct stat database{};
  return ::lstat((folder / "format.json").c_str(), &format) == 0 && S_ISREG(format.st_mode) &&
         ::stat((folder / "notebook.db").c_str(), &database) == 0 && S_ISREG(database.st_mode);
}

// The path itself or its nearest ancestor that exists, or none.
std::optional<std::filesystem::path> nearest_existing(std::filesystem::path path) {
  for (;;) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return path;
    auto parent = path.parent_path();
    if (parent == path) return std::nullopt;
    path = std::move(parent);
  }
}

}  // namespace folder_outside_notebook_detail

SvcResult<void> ensure_outside_notebook(const std::filesystem::path& path) {
  using namespace folder_outside_notebook_detail;
  if (path.empty()) return {};
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return {};
  const auto existing = nearest_existing(absolute);
  if (!existing) return {};
  auto folder = canonicalize(*existing);
  if (!folder) return {};
  for (auto at = *folder;; at = at.parent_path()) {
    if (is_bundle(at)) return std::unexpected(svc_error::BackupDestinationInsideNotebook{});
    if (at == at.parent_path()) return {};
  }
}

}  // namespace qm::filesystem
