#include "svc-file/bundle_settings.h"

#include "svc-file/on_disk.h"

namespace qm {
namespace bundle_settings_detail {

// One lock for the settings files of all notebooks.
OnDiskWriteLock& bundle_settings_lock() {
  static OnDiskWriteLock lock;
  return lock;
}

constexpr OnDiskKind kBundleSettingsFile{bundle::kSettingsFileName, BundleSettings::kFileVersion,
                                         OnDiskFamily::settings,    FolderLinks::refused,
                                         &bundle_settings_lock,     FileAccess::shared};

}  // namespace bundle_settings_detail

SvcResult<BundleSettings> BundleSettings::load(const std::filesystem::path& root) {
  using namespace bundle_settings_detail;
  return OnDisk::read_file(bundle::settings_dir(root), kBundleSettingsFile, BundleSettings{});
}

SvcResult<BundleSettings> BundleSettings::read_text(std::string_view text) {
  using namespace bundle_settings_detail;
  return OnDisk::read_text(text, kBundleSettingsFile, BundleSettings{});
}

std::string BundleSettings::file_text(const BundleSettings& settings) {
  using namespace bundle_settings_detail;
  return OnDisk::envelope_text(kBundleSettingsFile.current_version, settings);
}

SvcResult<void> BundleSettings::save(const std::filesystem::path& root,
                                     const BundleSettings& settings) {
  using namespace bundle_settings_detail;
  return OnDisk::write_file(bundle::settings_dir(root), kBundleSettingsFile, settings);
}

}  // namespace qm
