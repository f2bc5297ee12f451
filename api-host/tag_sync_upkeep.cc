// The tag and metadata upkeep (tag_sync.h) and the delete commands' hooks
// that list and purge what a deletion takes away (tag_sync_hooks.h).
#include <string>
#include <utility>

#include "api-host/tag_sync.h"
#include "api-host/tag_sync_hooks.h"
#include "svc-search/extract.h"
#include "svc-search/search_index.h"
#include "tags/tag_store.h"
#include "tags/tags_error.h"
#include "toolkit/audit_emit.h"

namespace qm::tag_sync {
namespace tag_sync_upkeep_detail {

using search_index::SourceKind;

// `node` and `A` give `node:A`, the id of the item's tag row in the index. With a `#` appended it
// becomes the prefix of the item's metadata rows.
std::string item_key(std::string_view kind, std::string_view id) {
  std::string key(kind);
  key += ':';
  key += id;
  return key;
}

// The item's scope: nothing when it does not resolve.
std::expected<std::optional<std::string>, std::string_view> resolve_scope(sqlite::Database& db,
                                                                          std::string_view kind,
                                                                          std::string_view id) {
  // Two levels of result: the outer error means the lookup itself failed, while an empty optional
  // inside means the item has no scope. reindex_item_tags stops on the first and deletes the row
  // on the second.
  auto scope = search_index::resolve_item_scope(db, kind, id);
  if (!scope) return std::unexpected(kResolveScopeFailed);
  return std::move(*scope);
}

// An empty optional is a success here: the item has no tag text to index, and write_tag_row turns
// that into a removal.
std::expected<std::optional<search_index::IndexRow>, std::string_view> tag_row(
    sqlite::Database& db, std::string_view kind, std::string_view id, std::string_view scope) {
  auto row = extract::item_tag_names(db, kind, id, scope);
  if (!row) return std::unexpected(kExtractFailed);
  return std::move(*row);
}

// Writes the item's one tag row in place of its old ones, or, without a
// row, just removes them.
std::expected<void, std::string_view> write_tag_row(
    sqlite::Database& db, const std::string& key,
    const std::optional<search_index::IndexRow>& row) {
  // Both branches address the old rows by `key` alone, so a row passed in has to carry that same
  // key as its id. The span borrows `row` for the length of the call.
  const auto written =
      row ? search_index::replace_item(db, SourceKind::tag, key, std::span(&*row, 1))
          : search_index::remove_item(db, SourceKind::tag, key);
  if (!written) return std::unexpected(kIndexWriteFailed);
  return {};
}

// The index rows of one purged item: its tag row and its meta rows, in one
// savepoint; nothing counted (and nothing removed) when either step fails.
std::uint64_t purge_index_rows(sqlite::Database& db, const StoreItem& item) {
  // Each early return below leaves this step uncommitted, so a tag row already removed comes back
  // when the metadata removal fails. The 0 answered then matches what is left in the index.
  auto step = sqlite::Transaction::begin_immediate(db);
  if (!step) return 0;
  const std::string key = item_key(item.source_kind, item.source_id);
  auto tags = search_index::remove_item(db, SourceKind::tag, key);
  if (!tags) return 0;
  // The `#` closes the id: `node:A#` takes `node:A#place` but spares `node:AB#place`, which the
  // bare prefix `node:A` would take too.
  auto metas = search_index::remove_id_range(db, SourceKind::meta, key + "#");
  if (!metas) return 0;
  if (!step->commit()) return 0;
  return *tags + *metas;
}

// Copies the strings, since the hook's caller keeps its own list.
std::vector<StoreItem> store_items(const std::vector<TaggableItem>& items) {
  std::vector<StoreItem> out;
  out.reserve(items.size());
  for (const TaggableItem& item : items) out.push_back({item.kind, item.id});
  return out;
}

// Takes the list by value so that the strings can be moved out of it; the order is kept, which the
// subtree listing relies on.
std::vector<TaggableItem> hook_items(std::vector<StoreItem> items) {
  std::vector<TaggableItem> out;
  out.reserve(items.size());
  for (StoreItem& item : items) {
    out.push_back({std::move(item.source_kind), std::move(item.source_id)});
  }
  return out;
}

}  // namespace tag_sync_upkeep_detail

// Rebuilds the row from the tags stored now, so it is to be called after the change to them. An
// error from the scope or the extraction returns before any write and leaves the old row in place.
std::expected<void, std::string_view> reindex_item_tags(sqlite::Database& db, std::string_view kind,
                                                        std::string_view id) {
  using namespace tag_sync_upkeep_detail;
  const std::string key = item_key(kind, id);
  auto scope = resolve_scope(db, kind, id);
  if (!scope) return std::unexpected(scope.error());
  // An item that no longer resolves counts as success and loses its row, so the index does not go
  // on naming it.
  if (!*scope) return write_tag_row(db, key, std::nullopt);
  auto row = tag_row(db, kind, id, **scope);
  if (!row) return std::unexpected(row.error());
  return write_tag_row(db, key, *row);
}

// A failed lookup and a tag that no item carries both answer an empty list; a caller cannot tell
// them apart.
std::vector<StoreItem> list_carriers(sqlite::Database& db, std::string_view tag_id) {
  auto items = tag_store::items_for_tag(db, tag_id);
  if (!items) return {};
  return std::move(*items);
}

// Works on a list gathered beforehand, so it can still run once the tag's own rows are gone;
// `tag_id` only labels the event. One failed item does not stop the rest: with five carriers of
// which two fail, `reindexed` is 3, `failed` is 2, and a single event reports 2 remaining.
ReindexCounts reindex_carriers(sqlite::Database& db, std::string_view op, std::string_view tag_id,
                               std::span<const StoreItem> carriers) {
  ReindexCounts counts;
  for (const StoreItem& carrier : carriers) {
    if (reindex_item_tags(db, carrier.source_kind, carrier.source_id)) {
      ++counts.reindexed;
    } else {
      ++counts.failed;
    }
  }
  if (counts.failed > 0) {
    audit_emit::emit_failure(
        kMutationFailedTarget, op,
        {{"tag_id", tag_id}, {"reason", "carrier_reindex_failed"}, {"remaining", counts.failed}});
  }
  return counts;
}

// A failure of the store's purge is the only error answered, and it returns before the index is
// touched. `items` counts what was asked for, not what was found.
std::expected<PurgeSummary, std::string_view> purge_item_rows(sqlite::Database& db,
                                                              std::span<const StoreItem> items) {
  using namespace tag_sync_upkeep_detail;
  PurgeSummary summary;
  summary.items = items.size();
  if (items.empty()) return summary;
  auto purged = tag_store::purge_items(db, items);
  if (!purged) return std::unexpected(kPurgeFailed);
  summary.tag_rows = purged->item_tags;
  summary.meta_rows = purged->item_meta;
  // Each item has its own step, so one that fails adds 0 to `index_rows` while the others are
  // still purged.
  for (const StoreItem& item : items) summary.index_rows += purge_index_rows(db, item);
  return summary;
}

// `op` is the calling command's own name and goes into the event unchanged. The event carries a
// reason word, while the caller gets the display text of the error.
std::expected<void, std::string> check_source_kind(std::string_view op, std::string_view kind) {
  if (tag_store::taggable_kind(kind)) return {};
  audit_emit::emit_failure(kMutationFailedTarget, op,
                           {{"source_kind", kind}, {"reason", "unknown_source_kind"}});
  return std::unexpected(TagsError(tags_error::UnknownTaggableKind{std::string(kind)}).display());
}

// ---- the delete commands' hooks ----

std::vector<TaggableItem> subtree_items(sqlite::Database& db,
                                        const search_sync::SubtreeCapture& captured) {
  using namespace tag_sync_upkeep_detail;
  auto items = search_index::collect_subtree_items(db, captured.nodes, captured.pages);
  if (!items) return {};
  return hook_items(std::move(*items));
}

std::vector<TaggableItem> instance_items(sqlite::Database& db, std::string_view instance_id,
                                         const std::optional<std::string>& dataset_id) {
  // The list grows from what is known to what must be queried, so if the dataset's rows cannot be
  // listed, the canvas and its dataset are still answered.
  std::vector<TaggableItem> items{{"instance", std::string(instance_id)}};
  if (!dataset_id) return items;
  items.push_back({"dataset", *dataset_id});
  auto rows = search_index::dataset_row_ids(db, *dataset_id);
  if (!rows) return items;
  for (std::string& row : *rows) items.push_back({"dataset_row", std::move(row)});
  return items;
}

void purge_items(sqlite::Database& db, const std::vector<TaggableItem>& items) {
  using namespace tag_sync_upkeep_detail;
  const std::vector<StoreItem> store = store_items(items);
  auto summary = purge_item_rows(db, store);
  if (!summary) {
    audit_emit::emit_failure(kMutationFailedTarget, "tag_items_purged",
                             {{"items", store.size()}, {"reason", summary.error()}});
    return;
  }
  // `items` is left out of the sum because it counts the request: purging one item that has no
  // rows, or an empty list, gives 0 and leaves no event.
  if (summary->tag_rows + summary->meta_rows + summary->index_rows == 0) return;
  audit_emit::emit_success(kMutationTarget, "tag_items_purged",
                           {{"items", summary->items},
                            {"tag_rows", summary->tag_rows},
                            {"meta_rows", summary->meta_rows},
                            {"index_rows", summary->index_rows}});
}

}  // namespace qm::tag_sync
