// The request records of the settings family, with their JSON field names in
// declaration order. The settings records themselves live with the files
// that keep them (svc-file/app_settings.h, svc-file/bundle_settings.h).
#pragma once

#include <string>

#include "records/record.h"
#include "svc-file/app_settings.h"
#include "svc-file/bundle_settings.h"

namespace qm {

// The `req` of `set_app_settings`: the whole record that replaces the stored
// one.
struct SetAppSettingsRequest {
  AppSettings settings;
  static constexpr auto kRecord = records::record<SetAppSettingsRequest>(
      "SetAppSettingsRequest", records::field("settings", &SetAppSettingsRequest::settings));
};

// The `req` of `get_bundle_settings`: the notebook, by its bundle root.
struct BundlePathRequest {
  std::string bundle_root;
  static constexpr auto kRecord = records::record<BundlePathRequest>(
      "BundlePathRequest", records::field("bundle_root", &BundlePathRequest::bundle_root));
};

// A notebook's settings as `set_bundle_settings` reads them: the file's
// record, except that a link highlight mode that does not read (an unknown
// word, another type) is `persistent`, silently. Written like the record.
struct BundleSettingsArgument : BundleSettings {
  using A = BundleSettingsArgument;
  static constexpr auto kRecord = records::record<A>(
      "BundleSettings", records::field<A, bool>("h1_default_enabled", &A::h1_default_enabled),
      records::field<A, PageLayoutMode>("page_layout_mode", &A::page_layout_mode),
      records::defaulted<A, bool>("hide_original_on_convert", &A::hide_original_on_convert),
      records::defaulted<A, bool>("column_clear_clears_matching_cells",
                                  &A::column_clear_clears_matching_cells),
      records::defaulted<A, bool>("hide_canvas_frames", &A::hide_canvas_frames),
      records::lenient<A, LinkHighlightMode>("link_highlight_mode", &A::link_highlight_mode));
};

// The `req` of `set_bundle_settings`.
struct SetBundleSettingsRequest {
  std::string bundle_root;
  BundleSettingsArgument settings;
  static constexpr auto kRecord = records::record<SetBundleSettingsRequest>(
      "SetBundleSettingsRequest",
      records::field("bundle_root", &SetBundleSettingsRequest::bundle_root),
      records::field("settings", &SetBundleSettingsRequest::settings));
};

}  // namespace qm
