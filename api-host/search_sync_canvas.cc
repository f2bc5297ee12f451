// The canvas hooks: a canvas's caption and rich-text rows, and what its
// deletion takes out of the index.
#include <string>

#include "api-host/search_sync.h"
#include "api-host/search_sync_data.h"
#include "api-host/search_sync_write.h"
#include "calendar/calendar_store.h"
#include "svc-file/instances.h"
#include "svc-file/rich_text_docs.h"
#include "svc-localdb/dataset_store.h"
#include "svc-search/extract.h"

namespace qm::search_sync {

using namespace detail;
using search_index::SourceKind;

namespace search_sync_canvas_detail {

// Replaces the rows of one canvas source and audits the outcome.
void replace_canvas_rows(sqlite::Database& db, SourceKind kind, std::string_view kind_word,
                         std::string_view instance_id,
                         const std::vector<search_index::IndexRow>& rows) {
  audit_write(kIndexed, kind_word, instance_id, write_step(db, [&](sqlite::Database& db) {
                return search_index::replace_item(db, kind, instance_id, rows);
              }));
}

// The caption and canvas steps of a deletion tell only of rows they removed.
void remove_own_rows(sqlite::Database& db, SourceKind kind, std::string_view kind_word,
                     std::string_view instance_id) {
  const auto removed = write_step(
      db, [&](sqlite::Database& db) { return search_index::remove_item(db, kind, instance_id); });
  if (removed && *removed > 0) audit_removed(kind_word, instance_id, *removed);
}

// The rows of one copied canvas, as its creation and the saves of its
// content wrote them for its source.
void index_copied_canvas(sqlite::Database& db, const CanvasInstance& canvas) {
  index_picture_caption(db, canvas.page_id, canvas.id, canvas.settings);
  if (canvas.kind == "rich_text") {
    const auto doc = rich_text_docs::get(db, canvas.id);
    if (!doc) return audit_failed("canvas", canvas.id, "read_document_failed");
    if (*doc) index_rich_text(db, canvas.page_id, canvas.id, (*doc)->data);
  }
  // Only a table canvas has a dataset; for any other the hook does nothing.
  index_dataset(db, canvas.id);
}

}  // namespace search_sync_canvas_detail

void index_canvas_copies(sqlite::Database& db, const templates::CanvasIdMap& copies) {
  using namespace search_sync_canvas_detail;
  for (const auto& [source_id, copy_id] : copies) {
    const auto canvas = instances::select_by_id(db, copy_id);
    if (!canvas || !*canvas) {
      audit_failed("canvas", copy_id, "read_canvas_failed");
      continue;
    }
    index_copied_canvas(db, **canvas);
  }
}

void index_page_copy(sqlite::Database& db, const NodeRow& page) {
  using namespace search_sync_canvas_detail;
  index_node(db, page.id, page.name);
  const auto canvases = instances::list_by_page_tx(db, page.id);
  if (!canvases) return audit_failed("node", page.id, "read_canvases_failed");
  for (const CanvasInstance& canvas : *canvases) index_copied_canvas(db, canvas);
}

void index_picture_caption(sqlite::Database& db, std::string_view page_id,
                           std::string_view instance_id, std::string_view settings) {
  using namespace search_sync_canvas_detail;
  replace_canvas_rows(db, SourceKind::picture_caption, "picture_caption", instance_id,
                      extract::picture_caption_rows(instance_id, page_id, settings));
}

void index_rich_text(sqlite::Database& db, std::string_view page_id, std::string_view canvas_id,
                     std::string_view document) {
  using namespace search_sync_canvas_detail;
  replace_canvas_rows(db, SourceKind::canvas, "canvas", canvas_id,
                      extract::rich_text_rows(page_id, canvas_id, document));
}

InstanceSources collect_instance_sources(sqlite::Database& db, std::string_view instance_id) {
  InstanceSources sources;
  if (auto events = read_step(
          db, [&](sqlite::Database& db) { return calendar_store::list_events(db, instance_id); })) {
    for (const CalendarEventRecord& event : *events) sources.event_ids.push_back(event.id);
  }
  if (auto dataset = read_step(db,
                               [&](sqlite::Database& db) {
                                 return dataset_store::dataset_for_instance(db, instance_id);
                               });
      dataset && *dataset) {
    sources.dataset_id = (*dataset)->id;
  }
  return sources;
}

void remove_instance(sqlite::Database& db, std::string_view instance_id,
                     const InstanceSources& sources) {
  using namespace search_sync_canvas_detail;
  remove_own_rows(db, SourceKind::picture_caption, "picture_caption", instance_id);
  remove_own_rows(db, SourceKind::canvas, "canvas", instance_id);
  if (!sources.event_ids.empty()) {
    audit_write(kRemoved, "calendar_event", instance_id, write_step(db, [&](sqlite::Database& db) {
                  return search_index::remove_sources_and_scopes(db, sources.event_ids, {});
                }));
  }
  if (sources.dataset_id) {
    audit_write(kRemoved, "dataset_cell", *sources.dataset_id,
                write_step(db, [&](sqlite::Database& db) {
                  return search_index::remove_dataset(db, *sources.dataset_id);
                }));
  }
}

}  // namespace qm::search_sync
