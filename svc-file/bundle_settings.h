// A notebook's own settings: six values kept in `.settings/settings.json`
// inside the bundle, so that they travel with the notebook's folder, inside
// the versioned envelope (svc-file/on_disk.h) at version 1.
//
// The back end reads one of them itself (`h1_default_enabled`, when a page
// opens with a new rich-text canvas); the others are kept for the front end.
// The file is read strictly: both words are checked. A notebook's folder may
// come from anywhere, so neither `.settings` nor `settings.json` is ever
// reached through a link, and a save writes only into a `.settings` that is a
// real folder of the bundle.
//
// Saves of every notebook's settings file take one write lock, shared by all
// notebooks and by no other kind of file. Loads take none.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "records/record.h"

namespace qm {

// How pages lay out their canvases.
enum class PageLayoutMode { reflow, fixed_width };
constexpr std::array<std::string_view, 2> record_words(PageLayoutMode) {
  return {"reflow", "fixed_width"};
}

// When links in rich text are shown highlighted.
enum class LinkHighlightMode { persistent, hover };
constexpr std::array<std::string_view, 2> record_words(LinkHighlightMode) {
  return {"persistent", "hover"};
}

// The record, fields in the order of every JSON form. The initial values are
// the record of a missing or empty file; the first two fields have no default
// when a record is read (a record without them is refused), the last four
// take these values when their key is missing.
struct BundleSettings {
  bool h1_default_enabled = true;
  PageLayoutMode page_layout_mode = PageLayoutMode::reflow;
  bool hide_original_on_convert = false;
  bool column_clear_clears_matching_cells = true;
  bool hide_canvas_frames = false;
  LinkHighlightMode link_highlight_mode = LinkHighlightMode::persistent;

  static constexpr auto kRecord = records::record<BundleSettings>(
      "BundleSettings", records::field("h1_default_enabled", &BundleSettings::h1_default_enabled),
      records::field("page_layout_mode", &BundleSettings::page_layout_mode),
      records::defaulted("hide_original_on_convert", &BundleSettings::hide_original_on_convert),
      records::defaulted("column_clear_clears_matching_cells",
                         &BundleSettings::column_clear_clears_matching_cells),
      records::defaulted("hide_canvas_frames", &BundleSettings::hide_canvas_frames),
      records::defaulted("link_highlight_mode", &BundleSettings::link_highlight_mode));

  // The version of the file's envelope that is written and read.
  static constexpr std::uint32_t kFileVersion = 1;

  // The settings of the notebook whose bundle root is `root`; the default
  // record when there is no file or it is empty. Errors: SettingsIo ("read",
  // also for a linked `.settings` or `settings.json`, or one that is not a
  // regular file), SettingsMalformed, SettingsFutureSchema. Never writes and
  // never waits for a save.
  static SvcResult<BundleSettings> load(const std::filesystem::path& root);

  // The record of a file's text, as `load` reads it (empty: the defaults).
  static SvcResult<BundleSettings> read_text(std::string_view text);
  // The text `save` writes.
  static std::string file_text(const BundleSettings& settings);

  // Replaces the file with `settings` under the notebook settings write
  // lock, creating `.settings` when missing. Errors: SettingsIo with the
  // stage ("create_dir" also for a `.settings` that is a link or a file, or
  // a root that is gone: the notebook's own folder is never made here).
  static SvcResult<void> save(const std::filesystem::path& root, const BundleSettings& settings);

  friend bool operator==(const BundleSettings&, const BundleSettings&) = default;
};

namespace bundle {

inline constexpr std::string_view kSettingsDirName = ".settings";
inline constexpr std::string_view kSettingsFileName = "settings.json";

// The folder of a bundle's settings file; only the path is built.
inline std::filesystem::path settings_dir(const std::filesystem::path& root) {
  return root / kSettingsDirName;
}

}  // namespace bundle
}  // namespace qm
