#include "svc-file/bundle_sweep.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "svc-file/blob_store.h"
#include "svc-file/bundle_paths.h"
#include "svc-file/health_repair.h"
#include "svc-file/migrations_rollback.h"
#include "svc-file/node_archive.h"

namespace qm::bundle {
namespace bundle_sweep_detail {

namespace fs = std::filesystem;

// A regular file, not reached through a link.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// A folder of its own, not a link to one elsewhere.
bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Removes the plain files of `folder` whose names `matches`; answers how many
// went. Names are collected first, so the listing never sees its own removals.
template <class Matches>
std::uint64_t sweep_matching(const fs::path& folder, Matches&& matches) {
  if (!is_plain_folder(folder)) return 0;
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (matches(std::string_view(name)) && is_plain_file(it->path())) {
      leftovers.push_back(it->path());
    }
  }
  std::uint64_t removed = 0;
  for (const fs::path& path : leftovers) {
    std::error_code gone;
    if (fs::remove(path, gone)) ++removed;
  }
  return removed;
}

std::uint64_t sweep_temp_files(const fs::path& folder, std::string_view prefix) {
  return sweep_matching(folder,
                        [&](std::string_view name) { return is_temp_file_name(name, prefix); });
}

}  // namespace bundle_sweep_detail

std::uint64_t sweep_temporary_copies(const std::filesystem::path& folder, std::string_view prefix) {
  return bundle_sweep_detail::sweep_matching(folder, [&](std::string_view name) {
    return is_valid_utf8(name) && name.starts_with(prefix) &&
           name.find(".tmp-", prefix.size()) != std::string_view::npos;
  });
}

std::uint64_t sweep_temporary_files(const std::filesystem::path& root) {
  using bundle_sweep_detail::sweep_temp_files;
  return sweep_temp_files(blobs_dir(root) / blob_store::kHashDir, blob_store::kTempPrefix) +
         sweep_temp_files(archive_dir(root), node_archive::kTempPrefix) +
         sweep_temporary_copies(root, health::kRepairBackupName) +
         sweep_temporary_copies(root, migrations::kRollbackPrefix);
}

}  // namespace qm::bundle
