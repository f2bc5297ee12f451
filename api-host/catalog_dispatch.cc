#include "api-host/catalog_dispatch.h"

namespace qm::catalog_dispatch {

std::expected<void, std::string> refresh_after_lifecycle(NotebookHandle&,
                                                         const std::filesystem::path&) {
  return {};
}

}  // namespace qm::catalog_dispatch
