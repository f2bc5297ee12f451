#include "testing/notebook/blob_store.h"

namespace qm::testing {

std::filesystem::path image_fixture(std::string_view name) {
  return std::filesystem::path(QM_IMAGE_FIXTURES_DIR) / name;
}

}  // namespace qm::testing
