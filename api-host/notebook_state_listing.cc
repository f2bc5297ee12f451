#include "api-host/notebook_state_listing.h"

#include "api-host/notebook_state_user_paths.h"
#include "svc-file/bundle_paths.h"

namespace qm::notebook_state {

std::expected<std::vector<BundleListingEntry>, std::string> list_notebooks_in_root(
    const std::string& root) {
  if (auto checked = validate_user_path(root); !checked) {
    return std::unexpected("container_root rejected: " +
                           std::string(rejection_word(checked.error())));
  }
  std::vector<BundleListingEntry> out;
  for (BundleListEntry& found : bundle::list_bundles_in_root(root)) {
    out.push_back({std::move(found.name), std::move(found.path), std::move(found.notebook_id)});
  }
  return out;
}

}  // namespace qm::notebook_state
