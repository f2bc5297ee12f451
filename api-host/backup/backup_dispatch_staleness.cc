// The staleness judgement of the open notebook. The newest backup a named
// folder holds of this notebook is the best evidence; the history that
// `back_up_now` keeps in the settings stands in for it when the folder
// cannot say (it cannot be opened or listed, or holds nothing of this
// notebook). Only a folder whose generations are all sealed is answered
// without a measure: its backups exist but cannot be dated without the key.
#include "api-host/backup/backup_dispatch_staleness.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>

#include "api-host/backup/backup_dispatch.h"
#include "api-host/backup/backup_errors.h"
#include "api-host/backup/backup_history.h"
#include "api-host/notebook_state.h"
#include "backup/destination/folder_replica.h"
#include "backup/engine/generations.h"
#include "backup/engine/staleness.h"
#include "backup/engine/upload.h"
#include "svc-file/app_settings.h"
#include "svc-file/bundle_connection.h"
#include "toolkit/audit_emit.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_staleness_detail {

namespace fs = std::filesystem;
using Failure = BackupCommandError;

// The state as the cached-answer event names it, by StalenessState.
constexpr std::array<std::string_view, 6> kEventStates = {
    "NoDestination", "NeverBackedUp", "UpToDate", "Stale", "ClockUnusable", "Locked"};

// The last backup the judgement rests on, and where it was learnt.
struct LastBackup {
  std::optional<std::int64_t> at;  // whole Unix seconds
  std::optional<std::string> destination_id;
  bool from_cache = true;
};

// What a named folder told about this notebook's backups.
struct FolderLook {
  enum class Kind : std::uint8_t { nothing, found, locked };
  Kind kind = Kind::nothing;
  LastBackup last;
};

// The stored settings, or the defaults when they cannot be loaded: the
// judgement never fails for want of them.
AppSettings settings_or_defaults(const fs::path& app_data) {
  auto loaded = AppSettings::load(app_data);
  return loaded ? std::move(*loaded) : AppSettings::defaults();
}

// A history time as whole seconds: truncated toward zero, saturating at the
// ends of the range, NaN read as 0 (the file is outside input).
std::int64_t whole_seconds(double time) {
  if (std::isnan(time)) return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63, the first value out of range
  if (time >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (time <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(time));
}

// The history's word on this notebook at the saved destination; nothing
// known without a saved destination id.
LastBackup from_history(const AppSettings& settings, std::string_view notebook_id) {
  LastBackup last;
  if (!settings.backup_destination_id) return last;
  last.destination_id = settings.backup_destination_id;
  for (const BackupHistoryEntry& entry : settings.backup_history) {
    if (entry.notebook_id == notebook_id && entry.destination_id == *last.destination_id) {
      last.at = whole_seconds(entry.last_success_at);
      break;
    }
  }
  return last;
}

// Opens the folder at `path` (making it and its marker when missing, unless
// this computer backed up to it before) and looks for this notebook's
// newest generation there. Every failure is `nothing`: the history answers
// instead.
FolderLook look_at_folder(const fs::path& app_data, const std::string& path,
                          std::string_view notebook_id) {
  auto folder = destination::open_folder_replica(path, destination::folder_history(app_data, path));
  if (!folder) return {};
  auto listing = generations::list_with_unreadable(*folder);
  if (!listing) return {};
  if (auto newest = staleness::newest_backup_of(listing->readable, notebook_id)) {
    return {FolderLook::Kind::found, {*newest, folder->destination_id(), false}};
  }
  if (!listing->unreadable.empty()) return {FolderLook::Kind::locked, {}};
  return {};
}

// Sealed generations exist but none could be dated without the key.
BackupStaleness locked_answer() {
  return {.state = StalenessState::Locked,
          .last_backup_at = std::nullopt,
          .oldest_unbacked_change_days = std::nullopt,
          .from_cache = false,
          .signal = true,
          .threshold_days = staleness::kThresholdDays};
}

// The measure under the connection lock, released when it returns.
std::expected<BackupStaleness, Failure> measure(const BundleConnection& connection,
                                                bool destination_present, const LastBackup& last) {
  auto guard = bundle::lock_connection(connection);
  if (!guard) return std::unexpected(svc_error_text(guard.error()));
  auto answer =
      staleness::assess(*guard, destination_present, last.at, last.from_cache, unix_now());
  if (!answer) return std::unexpected(svc_error_text(answer.error()));
  return std::move(*answer);
}

// A judgement made on the history with a destination known is audited; any
// other with both a time and a destination id refreshes the history, so a
// time read from a folder is remembered for when the folder is away.
void after_measure(const fs::path& app_data, std::string_view notebook_id, const LastBackup& last,
                   bool destination_present, StalenessState state) {
  if (last.from_cache && destination_present) {
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_staleness_cached",
                             {{"state", kEventStates[static_cast<std::size_t>(state)]}});
    return;
  }
  if (last.at && last.destination_id) {
    record_backup_history(app_data, notebook_id, *last.destination_id,
                          static_cast<double>(*last.at));
  }
}

}  // namespace backup_dispatch_staleness_detail

std::expected<BackupStaleness, BackupCommandError> backup_staleness(
    const std::optional<std::string>& destination_path, BackupCommandParts& parts) {
  using namespace backup_dispatch_staleness_detail;
  auto app_data = require_app_data(parts.app_data);
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  const AppSettings settings = settings_or_defaults(*app_data);

  auto active = parts.notebook.active.lock();
  if (!active->has_value()) {
    return std::unexpected(failure(BackupErrorStep::no_active_notebook, "no active notebook"));
  }
  const NotebookBundle& notebook = **active;
  auto notebook_id = snapshot::read_file_plan(notebook.root());
  if (!notebook_id) return std::unexpected(svc_error_text(notebook_id.error()));
  if (!notebook.connection()) {
    return std::unexpected(failure(BackupErrorStep::write, "the notebook database is unavailable"));
  }

  LastBackup last;
  if (destination_path) {
    FolderLook look = look_at_folder(*app_data, *destination_path, *notebook_id);
    if (look.kind == FolderLook::Kind::locked) return locked_answer();
    last = std::move(look.last);
  }
  if (last.from_cache) last = from_history(settings, *notebook_id);
  const bool destination_present =
      destination_path.has_value() || settings.backup_destination_path.has_value();

  auto answer = measure(*notebook.connection(), destination_present, last);
  if (!answer) return std::unexpected(std::move(answer.error()));
  after_measure(*app_data, *notebook_id, last, destination_present, answer->state);
  return std::move(*answer);
}

}  // namespace qm::backup_dispatch
