// The settings commands: `get_app_settings` and `set_app_settings` read and
// replace the application settings; `get_bundle_settings` and
// `set_bundle_settings` read and replace the settings of the notebook whose
// root was registered when it was opened (it need not be open now).
//
// Both set commands measure the request first and refuse one above
// kMaxSettingsPayloadBytes in its compact form, writing nothing; a save
// answers null and is audited on `quillmark.settings_mutation`. A failure
// of a file answers its display text and is not audited here (the root check
// audits its own refusals). The commands run on a worker and do their file
// work there. `set_bundle_settings` refuses a root whose open found the
// notebook read-only (its database written by a newer build, whose settings
// file this build would replace): "notebook is open read-only", audited as
// `bundle_root_not_registered` with the reason `read_only`. It learns that
// from the registry, as the open recorded it, so none of the four takes the
// notebook's lock or its connection: a settings save never waits for a
// backup, an import or a repair of the notebook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "api-host/notebook_state.h"
#include "api-host/settings_records.h"
#include "platform/app_data.h"
#include "svc-file/app_settings.h"
#include "svc-file/bundle_settings.h"

namespace qm::settings_dispatch {

// The largest request a set command takes, in bytes of its compact JSON text.
inline constexpr std::size_t kMaxSettingsPayloadBytes = 1048576;

// What `set_app_settings` stores of what it received: the last
// kMaxRecentBundlePaths recent folders, `ui_scale` within its bounds, and a
// history over kMaxBackupHistory entries sorted newest first and cut.
inline constexpr std::size_t kMaxRecentBundlePaths = 10;
inline constexpr std::uint16_t kMinUiScale = 90;
inline constexpr std::uint16_t kMaxUiScale = 160;
AppSettings normalized(AppSettings settings);

// The stored settings, or the defaults when none are stored. "unknown path"
// without an application data folder.
std::expected<AppSettings, std::string> get_app_settings(const AppDataFolder& app);

// Replaces the stored settings with the normalised `req.settings`.
std::expected<void, std::string> set_app_settings(const SetAppSettingsRequest& req,
                                                  const AppDataFolder& app);

// The settings of the registered notebook `req.bundle_root`, or its
// defaults when it has none stored.
std::expected<BundleSettings, std::string> get_bundle_settings(
    const ValidatedBundleRegistry& registry, const BundlePathRequest& req);

// Replaces the settings file of the registered notebook `req.bundle_root`,
// unless its open found it read-only.
std::expected<void, std::string> set_bundle_settings(const ValidatedBundleRegistry& registry,
                                                     const SetBundleSettingsRequest& req);

}  // namespace qm::settings_dispatch
