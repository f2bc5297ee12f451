#include "api-host/shell_parts.h"

namespace qm {

FileFilter images_filter() { return {"Images", {"png", "jpg", "jpeg", "gif", "webp", "avif"}}; }
FileFilter dataset_filter() { return {"Data table", {"csv", "json"}}; }
FileFilter calendar_filter() { return {"Calendar", {"ics"}}; }

}  // namespace qm
