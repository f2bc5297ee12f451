#include "svc-file/app_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/app_data.h"
#include "svc-file/on_disk.h"

namespace qm {
namespace app_settings_detail {

OnDiskWriteLock& app_settings_lock() {
  static OnDiskWriteLock lock;
  return lock;
}

constexpr OnDiskKind kAppSettingsFile{"app-settings.json",    AppSettings::kFileVersion,
                                      OnDiskFamily::settings, FolderLinks::followed,
                                      &app_settings_lock,     FileAccess::owner_only};

// Two clock readings closer than this are the same reading.
constexpr double kSameTime = std::numeric_limits<double>::epsilon();

// Sorts and cuts a history that grew past its bound: the oldest entries go.
void bound_history(std::vector<BackupHistoryEntry>& history) {
  if (history.size() <= kMaxBackupHistory) return;
  AppSettings::sort_backup_history(history);
  history.resize(kMaxBackupHistory);
}

}  // namespace app_settings_detail

SvcResult<AppSettings> AppSettings::load(const std::filesystem::path& app_data) {
  using namespace app_settings_detail;
  return OnDisk::read_file(app_files_folder(app_data), kAppSettingsFile, defaults());
}

SvcResult<AppSettings> AppSettings::read_text(std::string_view text) {
  using namespace app_settings_detail;
  return OnDisk::read_text(text, kAppSettingsFile, defaults());
}

std::string AppSettings::file_text(const AppSettings& settings) {
  using namespace app_settings_detail;
  return OnDisk::envelope_text(kAppSettingsFile.current_version, settings);
}

SvcResult<void> AppSettings::save(const std::filesystem::path& app_data,
                                  const AppSettings& settings) {
  using namespace app_settings_detail;
  return OnDisk::write_file(app_files_folder(app_data), kAppSettingsFile, settings);
}

SvcResult<bool> AppSettings::update(const std::filesystem::path& app_data,
                                    const std::function<bool(AppSettings&)>& change) {
  using namespace app_settings_detail;
  return OnDisk::update_file(app_files_folder(app_data), kAppSettingsFile, defaults(), change);
}

bool AppSettings::upsert_backup_history(std::string_view notebook_id,
                                        std::string_view destination_id, double time) {
  using namespace app_settings_detail;
  const auto entry = std::find_if(backup_history.begin(), backup_history.end(), [&](const auto& e) {
    return e.notebook_id == notebook_id && e.destination_id == destination_id;
  });
  if (entry == backup_history.end()) {
    backup_history.push_back({std::string(notebook_id), std::string(destination_id), time});
  } else if (std::fabs(entry->last_success_at - time) < kSameTime) {
    return false;  // a NaN is never the same time: it is always written
  } else {
    entry->last_success_at = time;
  }
  bound_history(backup_history);
  return true;
}

void AppSettings::sort_backup_history(std::vector<BackupHistoryEntry>& history) {
  // A time that is not a number (never a clock reading) sorts as the oldest,
  // so the order stays a true order whatever the history holds.
  const auto key = [&](std::size_t i) {
    const double t = history[i].last_success_at;
    return std::isnan(t) ? -std::numeric_limits<double>::infinity() : t;
  };
  // Stable by the entries' places: equal times keep their order. (Sorting
  // the places leaves std::stable_sort, which g++ 12's library builds on a
  // call that clang marks deprecated.)
  std::vector<std::size_t> places(history.size());
  std::iota(places.begin(), places.end(), std::size_t{0});
  std::sort(places.begin(), places.end(), [&](std::size_t a, std::size_t b) {
    return key(a) > key(b) || (key(a) == key(b) && a < b);
  });
  std::vector<BackupHistoryEntry> sorted;
  sorted.reserve(history.size());
  for (const std::size_t i : places) sorted.push_back(std::move(history[i]));
  history = std::move(sorted);
}

}  // namespace qm
