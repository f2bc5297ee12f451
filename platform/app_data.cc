#include "platform/app_data.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace qm {

std::optional<std::filesystem::path> app_data_folder() {
  namespace fs = std::filesystem;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / kAppIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute()) {
    return fs::path(home) / ".local" / "share" / kAppIdentifier;
  }
  return std::nullopt;
}

namespace app_data_detail {

// `folder` made 0700 when missing, and stripped of every right of others
// when present; a link is followed, as the folder is the user's own.
void make_private(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), st.st_mode & 0700);
}

}  // namespace app_data_detail

void make_app_folders_private(const std::filesystem::path& app_data) {
  std::error_code ec;
  if (app_data.has_parent_path()) std::filesystem::create_directories(app_data.parent_path(), ec);
  app_data_detail::make_private(app_data);
  app_data_detail::make_private(app_files_folder(app_data));
  app_data_detail::make_private(app_logs_folder(app_data));
}

}  // namespace qm
