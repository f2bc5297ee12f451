#include "svc-file/templates.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "records/json_text.h"
#include "svc-file/canvas_group.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/groups.h"
#include "svc-file/instances.h"
#include "svc-file/rich_text_docs.h"
#include "svc-file/sketch_docs.h"

namespace qm::templates {
namespace templates_detail {

using Json = nlohmann::ordered_json;
using GroupIdMap = std::unordered_map<std::string, std::string>;

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

// A settings text as a JSON object; none for text that is not JSON, is
// nested too deep, or holds another kind of value.
std::optional<Json> settings_object(std::string_view text) {
  auto parsed = records::parse_json_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// ---- groups ----------------------------------------------------------------

// Whether the group can be made now: top level, or its parent already copied.
bool parent_placed(const CanvasGroup& group, const GroupIdMap& placed) {
  return !group.parent_group_id || placed.contains(*group.parent_group_id);
}

// Makes the groups of the source page on the destination, parents first,
// each pass placing every group whose parent is placed; a pass that places
// none (a parent that is not on the source page) ends the copy.
CopyResult<GroupIdMap> copy_groups(sqlite::Database& db, std::string_view source_id,
                                   std::string_view dest_id) {
  auto listed = groups::list_by_page_tx(db, source_id);
  if (!listed) return fail(kReadFailed);
  GroupIdMap placed;
  std::vector<CanvasGroup> pending = std::move(*listed);
  while (!pending.empty()) {
    std::vector<CanvasGroup> deferred;
    for (CanvasGroup& group : pending) {
      if (!parent_placed(group, placed)) {
        deferred.push_back(std::move(group));
        continue;
      }
      std::optional<std::string> parent;
      if (group.parent_group_id) parent = placed.at(*group.parent_group_id);
      auto made = groups::insert_group(db, dest_id, parent, group.settings);
      if (!made) return std::unexpected(made.error().display());
      placed.emplace(group.id, made->id);
    }
    if (deferred.size() == pending.size()) return fail(kGroupsDidNotConverge);
    pending = std::move(deferred);
  }
  return placed;
}

// ---- what a copied canvas holds ---------------------------------------------

bool is_placeholder_kind(std::string_view kind) { return kind == "picture" || kind == "calendar"; }
bool is_table_kind(std::string_view kind) { return kind == "database" || kind == "spreadsheet"; }

// Template copies keep a canvas's content only when its settings say so with
// the JSON value true; anything else (false, the text "true", no settings
// object) empties it.
bool keeps_content(CopyMode mode, std::string_view settings) {
  if (mode == CopyMode::plain) return true;
  const auto object = settings_object(settings);
  if (!object) return false;
  const auto found = object->find("templateKeepContent");
  return found != object->end() && found->is_boolean() && found->get<bool>();
}

// The keys an emptied picture or calendar keeps, in the order written.
struct KeptKey {
  std::string_view key;
  bool picture;
  bool calendar;
};
constexpr std::array<KeptKey, 14> kPlaceholderKeys = {{
    {"frameOutlineHidden", true, true},
    {"frameAppearance", true, true},
    {"backgroundTransparent", true, true},
    {"hidden", true, true},
    {"formField", true, true},
    {"templateKeepContent", true, true},
    {"renderMode", true, false},
    {"reflow", true, false},
    {"sizingMode", true, false},
    {"rotation", true, false},
    {"rotationSnapDeg", true, false},
    {"rotationStepDecimals", true, false},
    {"scale", false, true},
    {"layoutMode", false, true},
}};

// The settings of an emptied picture or calendar: `placeholder` true, then
// the kept keys its source holds, with their values.
std::string placeholder_settings(std::string_view kind, std::string_view source) {
  Json out = Json::object();
  out["placeholder"] = true;
  const auto object = settings_object(source);
  if (!object) return out.dump();
  const bool picture = kind == "picture";
  for (const KeptKey& kept : kPlaceholderKeys) {
    if (!(picture ? kept.picture : kept.calendar)) continue;
    const auto found = object->find(std::string(kept.key));
    if (found != object->end()) out[std::string(kept.key)] = *found;
  }
  return out.dump();
}

// An emptied canvas of another kind opens at its top: its scroll offsets go.
// Settings without them (or not an object) stay byte for byte.
std::string without_scroll_keys(const std::string& source) {
  auto object = settings_object(source);
  if (!object || (!object->contains("scrollTopPx") && !object->contains("scrollLeftPx"))) {
    return source;
  }
  object->erase("scrollTopPx");
  object->erase("scrollLeftPx");
  return object->dump();
}

// The source hash and settings of a canvas's copy.
struct CopyRow {
  std::string source_hash;
  std::string settings;
};

CopyResult<CopyRow> copy_row(const CanvasInstance& source, bool kept,
                             const std::optional<std::string>& placeholder_hash) {
  if (kept) return CopyRow{source.source_hash, source.settings};
  if (!is_placeholder_kind(source.kind)) {
    return CopyRow{source.source_hash, without_scroll_keys(source.settings)};
  }
  if (!placeholder_hash) return fail(kMissingPlaceholder);
  return CopyRow{*placeholder_hash, placeholder_settings(source.kind, source.settings)};
}

// ---- documents and tables ---------------------------------------------------

// A document read from `get` written to the copy with `seed` then `update`,
// or, when the source has none, `when_absent`.
template <class Get, class Seed, class Update, class WhenAbsent>
CopyResult<void> copy_document(sqlite::Database& db, const CanvasInstance& source,
                               std::string_view copy_id, Get get, Seed seed, Update update,
                               WhenAbsent when_absent) {
  auto doc = get(db, source.id);
  if (!doc) return fail(kReadFailed);
  if (!*doc) return when_absent();
  if (auto seeded = seed(db, copy_id, (*doc)->schema_version); !seeded) {
    return std::unexpected(seeded.error().display());
  }
  if (auto updated = update(db, copy_id, (*doc)->data, (*doc)->schema_version); !updated) {
    return std::unexpected(updated.error().display());
  }
  return {};
}

CopyResult<void> display_of(SvcResult<void> result) {
  if (!result) return std::unexpected(result.error().display());
  return {};
}

CopyResult<void> seed_sketch(sqlite::Database& db, std::string_view copy_id) {
  return display_of(sketch_docs::seed(db, copy_id, 1));
}
CopyResult<void> seed_paragraph(sqlite::Database& db, std::string_view copy_id) {
  return display_of(rich_text_docs::seed(db, copy_id, 1, false));
}

CopyResult<void> copy_sketch(sqlite::Database& db, const CanvasInstance& source,
                             std::string_view copy_id, bool when_absent_seed) {
  return copy_document(db, source, copy_id, sketch_docs::get, sketch_docs::seed,
                       sketch_docs::update, [&]() -> CopyResult<void> {
                         if (when_absent_seed) return seed_sketch(db, copy_id);
                         return {};
                       });
}

CopyResult<void> copy_rich_text(sqlite::Database& db, const CanvasInstance& source,
                                std::string_view copy_id) {
  const auto seed = [](sqlite::Database& d, std::string_view id, std::uint32_t version) {
    return rich_text_docs::seed(d, id, version, false);
  };
  return copy_document(db, source, copy_id, rich_text_docs::get, seed, rich_text_docs::update,
                       [&] { return seed_paragraph(db, copy_id); });
}

// What hangs off the copy: its document, its table, or nothing (a calendar's
// events stay with the source).
CopyResult<void> copy_content(sqlite::Database& db, const CanvasInstance& source,
                              std::string_view copy_id, bool kept, const TableCopies& tables) {
  const std::string_view kind = source.kind;
  if (kind == "sketch")
    return kept ? copy_sketch(db, source, copy_id, true) : seed_sketch(db, copy_id);
  if (kind == "rich_text") {
    return kept ? copy_rich_text(db, source, copy_id) : seed_paragraph(db, copy_id);
  }
  if (kind == "picture") return kept ? copy_sketch(db, source, copy_id, false) : CopyResult<void>{};
  if (is_table_kind(kind)) {
    return (kept ? tables.with_cells : tables.blank_rows)(db, source.id, copy_id);
  }
  return {};
}

// ---- canvases ---------------------------------------------------------------

CopyResult<void> run_update(sqlite::Database& db, std::string_view sql, std::string_view id,
                            std::string_view value) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(kReadFailed);
  stmt->bind(1, id).bind(2, value);
  if (!stmt->run()) return fail(kReadFailed);
  return {};
}

// A copy and the settings it was written with.
struct WrittenCopy {
  std::string id;
  std::string settings;
};

CopyResult<WrittenCopy> copy_canvas(sqlite::Database& db, const CanvasInstance& source,
                                    std::string_view dest_id, CopyMode mode,
                                    const std::optional<std::string>& placeholder_hash,
                                    const GroupIdMap& groups, const TableCopies& tables) {
  const bool kept = keeps_content(mode, source.settings);
  auto row = copy_row(source, kept, placeholder_hash);
  if (!row) return std::unexpected(std::move(row.error()));
  auto made = instances::insert_instance(
      db, {std::string(dest_id), source.kind, row->source_hash, source.x, source.y, source.width,
           source.height, source.z_index, row->settings, source.schema_version});
  if (!made) return std::unexpected(made.error().display());
  if (source.group_id && groups.contains(*source.group_id)) {
    auto grouped = run_update(db, "UPDATE canvas_instances SET group_id = ?2 WHERE id = ?1",
                              made->id, groups.at(*source.group_id));
    if (!grouped) return std::unexpected(std::move(grouped.error()));
  }
  if (auto content = copy_content(db, source, made->id, kept, tables); !content) {
    return std::unexpected(std::move(content.error()));
  }
  return WrittenCopy{made->id, std::move(row->settings)};
}

// A copy whose caption is anchored to a canvas of the source page is
// anchored to that canvas's copy; any other anchor stays as it was.
CopyResult<void> remap_caption_anchor(sqlite::Database& db, const WrittenCopy& copy,
                                      const CanvasIdMap& map) {
  auto object = settings_object(copy.settings);
  if (!object) return {};
  const auto caption = object->find("caption");
  if (caption == object->end() || !caption->is_object()) return {};
  const auto anchor = caption->find("anchor");
  if (anchor == caption->end() || !anchor->is_string()) return {};
  const auto mapped = map.find(anchor->get<std::string>());
  if (mapped == map.end()) return {};
  *anchor = mapped->second;
  return run_update(db, "UPDATE canvas_instances SET settings = ?2 WHERE id = ?1", copy.id,
                    object->dump());
}

// ---- page settings ----------------------------------------------------------

// A string member naming a copied canvas becomes the copy's id; anything
// else stays.
void remap_id(Json& value, const CanvasIdMap& map) {
  if (!value.is_string()) return;
  const auto mapped = map.find(value.get<std::string>());
  if (mapped != map.end()) value = mapped->second;
}

void remap_page_settings(Json& settings, const CanvasIdMap& map) {
  if (const auto order = settings.find("formTabOrder");
      order != settings.end() && order->is_array()) {
    // An order too deeply nested to read keeps no entry: none is an id.
    auto entries = records::from_ordered_json(*order);
    *order =
        entries ? records::to_ordered_json(remap_form_tab_order(*entries, map)) : Json::array();
  }
  if (const auto dest = settings.find("formDestination");
      dest != settings.end() && dest->is_object()) {
    const auto kind = dest->find("kind");
    const auto id = dest->find("id");
    if (kind != dest->end() && *kind == "canvas" && id != dest->end()) remap_id(*id, map);
  }
  if (const auto target = settings.find("formTargetId"); target != settings.end()) {
    remap_id(*target, map);
  }
}

}  // namespace templates_detail

CopyResult<void> require_page(sqlite::Database& db, std::string_view node_id) {
  using namespace templates_detail;
  auto kind = db.first_row(
      "SELECT kind FROM nodes WHERE id = ?1",
      [](const sqlite::Statement& stmt) { return std::string(stmt.text(0)); }, node_id);
  if (!kind) return fail(kReadFailed);
  if (!*kind) return fail(kPageNotFound);
  if (**kind != "page") return fail(kNotAPage);
  return {};
}

CopyResult<CanvasIdMap> copy_page_canvases(sqlite::Database& db, std::string_view source_id,
                                           std::string_view dest_id, CopyMode mode,
                                           const std::optional<std::string>& placeholder_hash,
                                           const TableCopies& tables) {
  using namespace templates_detail;
  if (auto page = require_page(db, source_id); !page) return std::unexpected(page.error());
  if (auto page = require_page(db, dest_id); !page) return std::unexpected(page.error());
  auto groups = copy_groups(db, source_id, dest_id);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto sources = instances::list_by_page_tx(db, source_id);
  if (!sources) return fail(kReadFailed);
  CanvasIdMap map;
  std::vector<WrittenCopy> copies;
  copies.reserve(sources->size());
  for (const CanvasInstance& source : *sources) {
    auto copy = copy_canvas(db, source, dest_id, mode, placeholder_hash, *groups, tables);
    if (!copy) return std::unexpected(std::move(copy.error()));
    map.emplace(source.id, copy->id);
    copies.push_back(std::move(*copy));
  }
  for (const WrittenCopy& copy : copies) {
    if (auto anchored = remap_caption_anchor(db, copy, map); !anchored) {
      return std::unexpected(std::move(anchored.error()));
    }
  }
  return map;
}

CopyResult<void> copy_page_settings(sqlite::Database& db, std::string_view source_id,
                                    std::string_view dest_id, const CanvasIdMap& map) {
  using namespace templates_detail;
  auto row = db.first_row(
      "SELECT settings FROM nodes WHERE id = ?1",
      [](const sqlite::Statement& stmt) { return stmt.optional_text(0); }, source_id);
  if (!row) return fail(kReadFailed);
  if (!*row) return fail(kPageNotFound);
  const std::optional<std::string>& text = **row;
  if (!text) return {};
  std::string written = *text;
  if (auto object = settings_object(*text)) {
    remap_page_settings(*object, map);
    written = object->dump();
  }
  if (written.size() > kMaxPageSettingsBytes) return fail(kPageSettingsTooLarge);
  return run_update(db, "UPDATE nodes SET settings = ?2 WHERE id = ?1", dest_id, written);
}

records::JsonNode remap_form_tab_order(const records::JsonNode& entries, const CanvasIdMap& map) {
  std::vector<records::JsonNode> out;
  for (const records::JsonNode& entry : entries.items()) {
    if (!entry.is_string()) continue;
    const auto mapped = map.find(entry.as_string());
    if (mapped != map.end()) out.push_back(records::JsonNode::string(mapped->second));
  }
  return records::JsonNode::array(std::move(out));
}

}  // namespace qm::templates
