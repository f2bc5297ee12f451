// Steps 7 and 10 of a restore (restore_steps.h): the staging folder made,
// named for its process, and given the usual modes as it is published.
#include "backup/engine/restore_staging.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/owned_temp.h"
#include "platform/work_folder.h"

namespace qm::restore {
namespace restore_staging_detail {

namespace fs = std::filesystem;

// The process's umask, read from /proc (umask(2) would change it for every
// thread while it is read); 022 when /proc does not say.
mode_t process_umask() {
  auto status = read_file("/proc/self/status");
  if (status) {
    constexpr std::string_view key = "\nUmask:\t";
    const std::size_t at = status->find(key);
    if (at != std::string::npos) {
      return static_cast<mode_t>(std::stoul(status->substr(at + key.size(), 4), nullptr, 8));
    }
  }
  return 022;
}

}  // namespace restore_staging_detail

void sweep_stale_staging(const std::filesystem::path& parent) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (!owned_temp::is_stale(entry.path().filename().string(), kStagingPrefix)) continue;
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    fs::remove_all(entry.path(), ec);
  }
}

IoResult<Staging> create_staging(const std::filesystem::path& parent) {
  sweep_stale_staging(parent);
  const std::string prefix = owned_temp::stem(kStagingPrefix);
  // Each name is recorded before its folder is made, so that a kill at any
  // moment leaves no staging folder the start-up sweep has not been told of
  // (a record naming no folder is harmless). A name that is taken drops its
  // record with the next try.
  std::optional<PrivateTempFile> record;
  auto folder = create_temp_folder(parent, [&] {
    std::string name = random_name_after(prefix);
    record.reset();
    if (auto recorded = record_outside_work(parent / name)) record.emplace(std::move(*recorded));
    return name;
  });
  if (!folder) return std::unexpected(folder.error());
  return Staging{std::move(record), std::move(*folder)};
}

IoResult<void> give_usual_modes(const std::filesystem::path& root) {
  using namespace restore_staging_detail;
  const mode_t mask = process_umask();
  const mode_t folder_mode = 0777 & ~mask;
  const mode_t file_mode = 0666 & ~mask;
  if (::chmod(root.c_str(), folder_mode) != 0) return std::unexpected(IoError::last());
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
    if (!folder && !it->is_regular_file(ec)) continue;
    if (::chmod(it->path().c_str(), folder ? folder_mode : file_mode) != 0) {
      return std::unexpected(IoError::last());
    }
  }
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

}  // namespace qm::restore
