// Page copies: every canvas of a page, with its groups, documents and table,
// copied onto another page, and the page's settings with the canvas ids they
// name rewritten to the copies. The page-copy command and the template
// commands run the same engine: a plain copy keeps every canvas as it is; a
// template copy empties every canvas not marked to keep its content.
//
// Everything here runs on a connection the caller has locked, inside the
// caller's transaction, and never begins, commits or rolls back: a failure
// leaves what was written for the caller to roll back. The copy writes the
// notebook database only (no blob file, no search index, no tags or item
// metadata) and never looks at archive state. Errors are the reply texts
// the front end receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/json_node.h"
#include "svc-file/sqlite.h"

namespace qm::templates {

// Source canvas id → id of its copy, one entry per canvas of the source page.
using CanvasIdMap = std::unordered_map<std::string, std::string>;

template <class T>
using CopyResult = std::expected<T, std::string>;

// The messages of the copy.
inline constexpr std::string_view kPageNotFound = "page not found";
inline constexpr std::string_view kNotAPage = "target is not a page";
inline constexpr std::string_view kReadFailed = "internal: copy read failed";
inline constexpr std::string_view kGroupsDidNotConverge = "internal: group remap did not converge";
inline constexpr std::string_view kMissingPlaceholder = "internal: missing placeholder blob";
inline constexpr std::string_view kPageSettingsTooLarge = "internal: page settings too large";

// The content of the blob an emptied picture or calendar stands on. Its
// bytes fix the blob's hash, so they never change.
inline constexpr std::string_view kPlaceholderMarker = "pellark:canvas:placeholder:v1";

// The largest page settings text the copy writes, in bytes.
inline constexpr std::size_t kMaxPageSettingsBytes = 65536;

enum class CopyMode : std::uint8_t {
  plain,         // every canvas keeps its content
  template_page  // only canvases whose settings hold `templateKeepContent: true` keep it
};

// How the copy of a table canvas gets its dataset. The table store lies
// above this module, so its caller passes the store's two copies in. Each
// copies the dataset of canvas `source_id` onto canvas `copy_id`, does
// nothing when the source has none, and answers the store's display text
// when it fails.
struct TableCopies {
  using Copy = CopyResult<void> (*)(sqlite::Database& db, std::string_view source_id,
                                    std::string_view copy_id);
  Copy with_cells;  // the columns and every row with its cells
  Copy blank_rows;  // the columns and as many rows, each without cells
};

// Success when `node_id` names a page: "page not found", "target is not a
// page", or "internal: copy read failed".
CopyResult<void> require_page(sqlite::Database& db, std::string_view node_id);

// Copies the groups and canvases of page `source_id` onto page `dest_id` and
// answers the map of canvas copies. Both lists are read before anything is
// written, so a page copied onto itself gets each canvas and group once.
// Groups keep their nesting; each copy lies in the copy of its group, is
// active whatever its source's state, and goes on top of its layer in the
// source's layer order. A template copy empties a canvas: a picture or
// calendar then stands on `placeholder_hash` ("internal: missing placeholder
// blob" without it) with placeholder settings; other kinds lose their
// scroll offsets and get a fresh document or blank table rows. A caption
// anchor naming a canvas of the source page is pointed at its copy.
CopyResult<CanvasIdMap> copy_page_canvases(sqlite::Database& db, std::string_view source_id,
                                           std::string_view dest_id, CopyMode mode,
                                           const std::optional<std::string>& placeholder_hash,
                                           const TableCopies& tables);

// Writes the settings of page `source_id` onto page `dest_id`, with
// `formTabOrder`, `formDestination` (kind "canvas") and `formTargetId`
// pointed at the copies in `map`. Settings that are NULL leave the
// destination's alone; a text that is no JSON object is copied byte for
// byte. More than kMaxPageSettingsBytes to write is "internal: page settings
// too large".
CopyResult<void> copy_page_settings(sqlite::Database& db, std::string_view source_id,
                                    std::string_view dest_id, const CanvasIdMap& map);

// The ids of a `formTabOrder` list that name copied canvases, as the ids of
// their copies, in order; every other entry is dropped.
records::JsonNode remap_form_tab_order(const records::JsonNode& entries, const CanvasIdMap& map);

}  // namespace qm::templates
