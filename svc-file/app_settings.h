// The application settings: the front end's preferences (theme, palette,
// fonts, interface scale, canvas and notice preferences), the recently
// opened notebook folders, the configured backup destination and the
// history of successful backups, as one record kept in `app-settings.json`
// in the application's files folder (platform/app_data.h), inside the
// versioned envelope (svc-file/on_disk.h) at version 1.
//
// The back end gives meaning to the backup fields only; every other field is
// kept and handed back as the front end sent it. Reading is forgiving where
// the record says so (a lenient field that does not read takes its default,
// silently) and strict elsewhere. Nothing here resolves the application data
// folder: callers pass it.
//
// Saves take the application settings write lock. A caller that changes
// part of the stored record (recording a backup) uses `update`, which holds
// the lock from the load to the save, so a save made meanwhile (the front
// end's new preferences) is never put back to what the load saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "records/record.h"

namespace qm {

// One successful backup of one notebook to one destination.
struct BackupHistoryEntry {
  std::string notebook_id;
  std::string destination_id;
  double last_success_at = 0;  // Unix seconds, UTC

  static constexpr auto kRecord = records::record<BackupHistoryEntry>(
      "BackupHistoryEntry", records::field("notebook_id", &BackupHistoryEntry::notebook_id),
      records::field("destination_id", &BackupHistoryEntry::destination_id),
      records::field("last_success_at", &BackupHistoryEntry::last_success_at));

  friend bool operator==(const BackupHistoryEntry&, const BackupHistoryEntry&) = default;
};

// The most entries the back end leaves in the history when it writes it.
inline constexpr std::size_t kMaxBackupHistory = 64;

// The record, fields in the order of every JSON form. Each member's initial
// value is its default: what a missing key (and, for a lenient field, any
// value that does not read) gives, and what `defaults()` holds.
struct AppSettings {
  std::string theme = "dark";                    // required
  std::vector<std::string> recent_bundle_paths;  // required
  bool external_reference_downloads = false;
  std::optional<std::string> backup_destination_path;
  std::optional<std::string> backup_destination_id;
  std::vector<BackupHistoryEntry> backup_history;
  std::string palette = "calibracer";
  std::string font_sans = "inter";
  std::string font_serif = "literata";
  std::string font_mono = "jetbrains-mono";
  std::uint16_t ui_scale = 110;
  std::string corner_style = "rounded";
  std::string search_mode_default = "plain";
  bool show_oncanvas_controls = false;
  bool hide_canvas_frames = false;
  bool show_true_stored_values = false;
  bool rich_text_native_scrollbar = false;
  bool check_notebook_on_open = true;
  std::uint32_t canvas_padding_px = 0;
  bool auto_layout_fits_contents = false;
  bool protect_group_sizes = true;
  std::string canvas_selection_frame = "default";
  std::string notice_duration = "normal";

  static constexpr auto kRecord = records::record<AppSettings>(
      "AppSettings", records::field("theme", &AppSettings::theme),
      records::field("recent_bundle_paths", &AppSettings::recent_bundle_paths),
      records::defaulted("external_reference_downloads",
                         &AppSettings::external_reference_downloads),
      records::optional("backup_destination_path", &AppSettings::backup_destination_path),
      records::optional("backup_destination_id", &AppSettings::backup_destination_id),
      records::defaulted("backup_history", &AppSettings::backup_history),
      records::lenient("palette", &AppSettings::palette),
      records::lenient("font_sans", &AppSettings::font_sans),
      records::lenient("font_serif", &AppSettings::font_serif),
      records::lenient("font_mono", &AppSettings::font_mono),
      records::lenient("ui_scale", &AppSettings::ui_scale),
      records::lenient("corner_style", &AppSettings::corner_style),
      records::lenient("search_mode_default", &AppSettings::search_mode_default),
      records::lenient("show_oncanvas_controls", &AppSettings::show_oncanvas_controls),
      records::lenient("hide_canvas_frames", &AppSettings::hide_canvas_frames),
      records::lenient("show_true_stored_values", &AppSettings::show_true_stored_values),
      records::lenient("rich_text_native_scrollbar", &AppSettings::rich_text_native_scrollbar),
      records::lenient("check_notebook_on_open", &AppSettings::check_notebook_on_open),
      records::lenient("canvas_padding_px", &AppSettings::canvas_padding_px),
      records::lenient("auto_layout_fits_contents", &AppSettings::auto_layout_fits_contents),
      records::lenient("protect_group_sizes", &AppSettings::protect_group_sizes),
      records::lenient("canvas_selection_frame", &AppSettings::canvas_selection_frame),
      records::lenient("notice_duration", &AppSettings::notice_duration));

  // The version of the file's envelope that is written and read.
  static constexpr std::uint32_t kFileVersion = 1;

  // The record of a missing or empty file: every field at its default,
  // `theme` "dark" and no recent folders.
  static AppSettings defaults() { return {}; }

  // The stored record of the application data folder `app_data`; the
  // defaults when there is no file or it is empty. Errors: SettingsIo
  // ("read"), SettingsMalformed, SettingsFutureSchema. Never writes.
  static SvcResult<AppSettings> load(const std::filesystem::path& app_data);

  // The record of a file's text, as `load` reads it (empty: the defaults).
  static SvcResult<AppSettings> read_text(std::string_view text);
  // The text `save` writes.
  static std::string file_text(const AppSettings& settings);

  // Replaces the stored record with `settings` as it is, under the write
  // lock; the old file is not read. Errors: SettingsIo with the stage.
  static SvcResult<void> save(const std::filesystem::path& app_data, const AppSettings& settings);

  // Load, `change`, save, all under the write lock: `change` edits the
  // stored record and answers whether it changed it; nothing is saved when
  // it did not. Answers whether it saved. A failed load changes nothing.
  static SvcResult<bool> update(const std::filesystem::path& app_data,
                                const std::function<bool(AppSettings&)>& change);

  // Records a successful backup of `notebook_id` to `destination_id` at
  // `time` (Unix seconds): the first entry of that pair takes the time (or a
  // new entry is appended), then a history over kMaxBackupHistory is sorted
  // and cut. Answers false, changing nothing, when the entry already holds
  // that time.
  bool upsert_backup_history(std::string_view notebook_id, std::string_view destination_id,
                             double time);

  // Newest first by `last_success_at`; entries with equal times keep their
  // order.
  static void sort_backup_history(std::vector<BackupHistoryEntry>& history);

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace qm
