#include "svc-file/bundle_paths.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "platform/text.h"
#include "svc-file/bundle_manifest.h"
#include "svc-file/errors/notebook.h"
#include "toolkit/log.h"

namespace qm::bundle {
namespace bundle_paths_detail {

namespace fs = std::filesystem;

bool has_bundle_extension(std::string_view name) {
  return is_valid_utf8(name) && ends_with_ascii_ci(name, kBundleExtension);
}

// A directory entry that is a usable bundle, or nothing.
std::optional<BundleListEntry> bundle_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto own_status = entry.symlink_status(ec);  // links are not followed
  if (ec || !fs::is_directory(own_status)) return std::nullopt;
  const std::string file_name = entry.path().filename().native();
  if (!has_bundle_extension(file_name)) return std::nullopt;
  auto manifest = read_checked_manifest(entry.path());
  if (!manifest) return std::nullopt;
  return BundleListEntry{
      .name = file_name.substr(0, file_name.size() - kBundleExtension.size()),
      .path = to_lossy_utf8(entry.path().native()),
      .notebook_id = std::move(manifest->notebook_id),
  };
}

}  // namespace bundle_paths_detail

std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::string_view s = path.native();
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    const auto slash = s.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) return std::nullopt;
      s = s.substr(0, slash);
      continue;
    }
    if (last == "..") return std::nullopt;
    return std::string(last);
  }
}

std::string basename_text(const std::filesystem::path& path) {
  const auto last = last_component(path);
  return last ? to_lossy_utf8(*last) : std::string();
}

SvcResult<void> validate_notebook_name(const std::filesystem::path& path) {
  using namespace bundle_paths_detail;
  const auto reject = [&](FixedText reason) -> SvcResult<void> {
    report_path_rejected(reason, path);
    return std::unexpected(svc_error::NotebookPathRejected{reason});
  };
  const std::string text = to_lossy_utf8(path.native());
  if (text.empty()) return reject("empty");
  if (has_control_char(text)) return reject("control_char");
  const auto last = last_component(path);
  if (!last || !has_bundle_extension(*last)) return reject("extension");
  return {};
}

void report_path_rejected(FixedText reason, const std::filesystem::path& path) {
  log::event(log::Level::Info, kTarget,
             {{"event", "notebook_path_rejected"},
              {"reason", reason.text},
              {"basename", basename_text(path)}});
}

std::vector<BundleListEntry> list_bundles_in_root(const std::filesystem::path& root) {
  using namespace bundle_paths_detail;
  struct Keyed {
    std::string lower;
    BundleListEntry entry;
  };
  std::vector<Keyed> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto entry = bundle_entry(*it)) {
      std::string lower = unicode_lower(entry->name);
      found.push_back({std::move(lower), std::move(*entry)});
    }
  }
  // Names equal but for the ending's case fall back to the folder's own path,
  // so the order never depends on the order the folder lists its entries in.
  std::sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.lower, a.entry.name, a.entry.path) <
           std::tie(b.lower, b.entry.name, b.entry.path);
  });
  std::vector<BundleListEntry> out;
  out.reserve(found.size());
  for (auto& k : found) out.push_back(std::move(k.entry));
  return out;
}

}  // namespace qm::bundle
