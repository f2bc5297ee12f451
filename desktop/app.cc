#include "desktop/app.h"

namespace qm::lib {

App::App(Shell& shell, std::unique_ptr<TestHooks> hooks, std::size_t workers)
    : shell_(shell), hooks_(std::move(hooks)), runtime_(workers) {}

std::optional<PickedItem> App::pick_file(const FileFilter& filter) {
  DialogRequest request;
  request.filters.push_back(filter);
  return shell_.run_dialog(request);
}

FileFilter images_filter() { return {"Images", {"png", "jpg", "jpeg", "gif", "webp", "avif"}}; }
FileFilter dataset_filter() { return {"Data table", {"csv", "json"}}; }
FileFilter calendar_filter() { return {"Calendar", {"ics"}}; }

}  // namespace qm::lib
