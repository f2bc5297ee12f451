#include "platform/app_data.h"

#include <cstdlib>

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

}  // namespace qm
