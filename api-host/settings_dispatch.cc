#include "api-host/settings_dispatch.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "api-host/command_failure.h"
#include "api-host/notebook_state_session.h"
#include "platform/enum_words.h"
#include "records/record.h"
#include "toolkit/audit_emit.h"

namespace qm::settings_dispatch {
namespace settings_dispatch_detail {

constexpr std::string_view kSettingsMutation = "quillmark.settings_mutation";
// The scope under which the root check audits its refusals.
constexpr std::string_view kBundleScope = "bundle_settings";

// Which settings a command changes, as its audit events name them.
enum class Scope : std::uint8_t { app, bundle };
constexpr std::array<std::string_view, 2> enum_words(Scope) { return {"app", "bundle"}; }

// Refuses a request whose compact text is over the cap, with its audit
// event. The request is measured as it was read: lenient fields already at
// their defaults, unknown keys gone.
template <class Request>
std::expected<void, std::string> check_payload_size(const Request& req, Scope scope) {
  const std::size_t bytes = records::to_text(req).size();
  if (bytes <= kMaxSettingsPayloadBytes) return {};
  audit_emit::emit_failure(kSettingsMutation, "settings_payload_too_large",
                           {{"scope", word_of(scope)},
                            {"observed_bytes", bytes},
                            {"cap_bytes", kMaxSettingsPayloadBytes}});
  return std::unexpected("settings payload exceeds " + std::to_string(kMaxSettingsPayloadBytes) +
                         " byte cap");
}

// The success event of a save of a file at `version`.
void audit_saved(Scope scope, std::string_view op, std::uint32_t version) {
  audit_emit::emit_success(kSettingsMutation, op,
                           {{"scope", word_of(scope)}, {"schema_version", version}});
}

// A notebook whose open found it read-only was written by a newer build: its
// settings file is that build's, and this one does not replace it. Decided
// from what the open recorded, so that the save waits for no command that
// holds the notebook. Audited with the root check's event.
std::expected<void, std::string> refuse_read_only(const notebook_state::RegisteredBundle& bundle) {
  if (!bundle.opened.read_only) return {};
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "bundle_root_not_registered",
                           {{"scope", kBundleScope}, {"reason", "read_only"}});
  return std::unexpected("notebook is open read-only");
}

std::expected<std::filesystem::path, std::string> known_folder(const AppDataFolder& app) {
  if (!app.path) return std::unexpected("unknown path");
  return *app.path;
}

}  // namespace settings_dispatch_detail

AppSettings normalized(AppSettings settings) {
  auto& recent = settings.recent_bundle_paths;
  if (recent.size() > kMaxRecentBundlePaths) {
    recent.erase(recent.begin(), recent.end() - kMaxRecentBundlePaths);
  }
  settings.ui_scale = std::clamp(settings.ui_scale, kMinUiScale, kMaxUiScale);
  auto& history = settings.backup_history;
  if (history.size() > kMaxBackupHistory) {
    AppSettings::sort_backup_history(history);
    history.resize(kMaxBackupHistory);
  }
  return settings;
}

std::expected<AppSettings, std::string> get_app_settings(const AppDataFolder& app) {
  using namespace settings_dispatch_detail;
  auto folder = known_folder(app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return command_failure::display_failure(AppSettings::load(*folder));
}

std::expected<void, std::string> set_app_settings(const SetAppSettingsRequest& req,
                                                  const AppDataFolder& app) {
  using namespace settings_dispatch_detail;
  auto folder = known_folder(app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto sized = check_payload_size(req, Scope::app); !sized) return sized;
  auto saved =
      command_failure::display_failure(AppSettings::save(*folder, normalized(req.settings)));
  if (saved) audit_saved(Scope::app, "settings_changed_app", AppSettings::kFileVersion);
  return saved;
}

std::expected<BundleSettings, std::string> get_bundle_settings(
    const ValidatedBundleRegistry& registry, const BundlePathRequest& req) {
  using namespace settings_dispatch_detail;
  auto root = notebook_state::require_registered_bundle(registry, kBundleScope, req.bundle_root);
  if (!root) return std::unexpected(std::move(root.error()));
  return command_failure::display_failure(BundleSettings::load(*root));
}

std::expected<void, std::string> set_bundle_settings(const ValidatedBundleRegistry& registry,
                                                     const SetBundleSettingsRequest& req) {
  using namespace settings_dispatch_detail;
  if (auto sized = check_payload_size(req, Scope::bundle); !sized) return sized;
  auto bundle = notebook_state::find_registered_bundle(registry, kBundleScope, req.bundle_root);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  if (auto writable = refuse_read_only(*bundle); !writable) return writable;
  auto saved = command_failure::display_failure(BundleSettings::save(bundle->root, req.settings));
  if (saved) audit_saved(Scope::bundle, "settings_changed_bundle", BundleSettings::kFileVersion);
  return saved;
}

}  // namespace qm::settings_dispatch
