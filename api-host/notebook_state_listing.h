// The notebooks found directly inside a folder, for the front end's picker
// (`list_notebooks_in_root`).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "api-host/notebook_records.h"

namespace qm::notebook_state {

// The usable bundles inside `root`, sorted as the bundle store lists them.
// `root` must pass the user path rules ("container_root rejected: {kind}"
// otherwise) but is not canonicalized: each entry's path is `root` as given
// joined with the folder name, and a folder that cannot be read (or does not
// exist) lists nothing.
std::expected<std::vector<BundleListingEntry>, std::string> list_notebooks_in_root(
    const std::string& root);

}  // namespace qm::notebook_state
