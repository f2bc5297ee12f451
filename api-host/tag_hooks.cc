/*
 * Defines the photo capture hook as a call without effect.
 */
#include "api-host/tag_hooks.h"

namespace qm::tag_sync {

void capture_photo_exif(const BundleConnection&, const std::filesystem::path&, std::string_view,
                        std::string_view) {}

}  // namespace qm::tag_sync
