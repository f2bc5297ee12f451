// Bundle paths: the rule a path must meet to name a notebook bundle (and the
// event that reports a refused path), the listing of the bundles that lie
// directly inside a folder, and the paths of a bundle's side folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace qm {

// One bundle found by `bundle::list_bundles_in_root`.
struct BundleListEntry {
  std::string name;         // folder name without its ".quillmark" ending, case kept
  std::string path;         // root as given joined with the folder name, as text
  std::string notebook_id;  // from the bundle's manifest

  friend bool operator==(const BundleListEntry&, const BundleListEntry&) = default;
};

namespace bundle {

// The ending of a bundle folder's name, compared ASCII-case-insensitively.
inline constexpr std::string_view kBundleExtension = ".quillmark";

// Log target of the bundle's events.
inline constexpr std::string_view kTarget = "quillmark_svc_file::bundle";

// The last component of a path as bytes: trailing slashes and "." components
// are passed over; nothing when the path ends in "..", is a root, or is empty.
std::optional<std::string> last_component(const std::filesystem::path& path);

// The last component as text (ill-formed UTF-8 replaced by U+FFFD), or an
// empty text when there is none.
std::string basename_text(const std::filesystem::path& path);

// Refuses (reason "empty", "control_char" or "extension") a path that may not
// name a bundle; a refusal is reported through `report_path_rejected` first.
SvcResult<void> validate_notebook_name(const std::filesystem::path& path);

// Emits the `notebook_path_rejected` event with the reason and the path's
// last component.
void report_path_rejected(FixedText reason, const std::filesystem::path& path);

// The usable bundles directly inside `root`, sorted by the Unicode lower-case
// form of their names, then by the names' bytes. Never fails: an unreadable
// root gives an empty list and an unusable entry is left out silently.
std::vector<BundleListEntry> list_bundles_in_root(const std::filesystem::path& root);

// The side folders of a bundle; only the path is built, nothing is checked.
inline std::filesystem::path blobs_dir(const std::filesystem::path& root) { return root / "blobs"; }
inline std::filesystem::path archive_dir(const std::filesystem::path& root) {
  return root / ".archive";
}

}  // namespace bundle
}  // namespace qm
