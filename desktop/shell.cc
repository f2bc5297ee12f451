#include "desktop/shell.h"

namespace qm::desktop {

std::optional<PickedItem> Shell::pick_file(const FileFilter& filter) {
  DialogRequest request;
  request.filters.push_back(filter);
  return run_dialog(request);
}

}  // namespace qm::desktop
