#include "platform/work_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/app_data.h"
#include "platform/process_identity.h"
#include "platform/random.h"

namespace qm {
namespace work_folder_detail {

namespace fs = std::filesystem;

constexpr std::string_view kRecordSuffix = ".outside";

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !fs::path(value).is_absolute()) return std::nullopt;
  return fs::path(value);
}

// Names of this process's entries: its tag, a dash, six random characters.
TempNameSource names(std::string_view suffix = {}) {
  return [prefix = this_process().tag() + "-", suffix = std::string(suffix)] {
    return random_name_after(prefix) + suffix;
  };
}

// The path a stale record names, removed when its own name carries the
// record's process tag (so that a record never removes anything else).
void remove_recorded(const fs::path& record, const ProcessIdentity& who) {
  auto text = read_file(record);
  if (!text || text->empty()) return;
  const fs::path outside(*text);
  const std::string name = outside.filename().string();
  if (!outside.is_absolute() || name.find("-" + who.tag() + "-") == std::string::npos) return;
  std::error_code ec;
  fs::remove_all(outside, ec);
}

}  // namespace work_folder_detail

std::string random_name_after(std::string_view prefix) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  for (int i = 0; i < 6; ++i) name += kAlphabet[random_uniform(kAlphabet.size())];
  return name;
}

std::optional<std::filesystem::path> work_root() {
  using work_folder_detail::absolute_env;
  if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache / kAppIdentifier / "work";
  if (auto home = absolute_env("HOME")) return *home / ".cache" / kAppIdentifier / "work";
  if (auto data = app_data_folder()) return *data / "work";
  return std::nullopt;
}

IoResult<std::filesystem::path> ready_work_root() {
  namespace fs = std::filesystem;
  auto root = work_root();
  if (!root) {
    auto temp = system_temp_folder();
    if (!temp) return std::unexpected(temp.error());
    return *temp;
  }
  std::error_code ec;
  fs::create_directories(root->parent_path().parent_path(), ec);  // the user's cache folder
  for (const fs::path& dir : {root->parent_path(), *root}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  }
  sweep_stale_work(*root);
  return *root;
}

void sweep_stale_work(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    auto who = ProcessIdentity::from_name(name);
    if (!who || still_running(*who)) continue;
    if (name.ends_with(work_folder_detail::kRecordSuffix)) {
      work_folder_detail::remove_recorded(entry.path(), *who);
    }
    fs::remove_all(entry.path(), ec);
  }
}

void sweep_stale_work() {
  if (auto root = work_root()) sweep_stale_work(*root);
}

IoResult<PrivateTempFolder> create_work_folder() {
  auto root = ready_work_root();
  if (!root) return std::unexpected(root.error());
  return create_temp_folder(*root, work_folder_detail::names());
}

IoResult<PrivateTempFile> create_work_file() { return create_work_file(work_file_names()); }

IoResult<PrivateTempFile> create_work_file(const TempNameSource& names) {
  auto root = ready_work_root();
  if (!root) return std::unexpected(root.error());
  return create_private_temp_file(*root, names);
}

TempNameSource work_file_names() { return work_folder_detail::names(); }

IoResult<PrivateTempFile> record_outside_work(const std::filesystem::path& outside) {
  auto root = ready_work_root();
  if (!root) return std::unexpected(root.error());
  auto record =
      create_private_temp_file(*root, work_folder_detail::names(work_folder_detail::kRecordSuffix));
  if (!record) return record;
  if (auto written = write_all(record->fd(), outside.string()); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = fsync_fd(record->fd()); !synced) return std::unexpected(synced.error());
  return record;
}

}  // namespace qm
