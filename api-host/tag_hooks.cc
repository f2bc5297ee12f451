#include "api-host/tag_hooks.h"

namespace qm::tag_sync {

std::vector<TaggableItem> subtree_items(const BundleConnection&,
                                        const search_sync::SubtreeCapture&) {
  return {};
}

std::vector<TaggableItem> instance_items(const BundleConnection&, std::string_view,
                                         const std::optional<std::string>&) {
  return {};
}

void purge_items(const BundleConnection&, const std::vector<TaggableItem>&) {}

// capture_photo_exif: tag_sync_capture.cc

}  // namespace qm::tag_sync
