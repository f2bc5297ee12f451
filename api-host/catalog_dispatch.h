// The notebook catalog refresh that both open commands run after a
// successful open, in one place until the catalog commands land and take it
// over. Until then it refreshes nothing and succeeds.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "api-host/notebook_state.h"

namespace qm::catalog_dispatch {

// Brings the catalog in the application data folder up to date with the
// open notebook. Call it with no lock of the notebook session held.
std::expected<void, std::string> refresh_after_lifecycle(NotebookHandle& handle,
                                                         const std::filesystem::path& app_data_dir);

}  // namespace qm::catalog_dispatch
