#include <algorithm>

#include "platform/text.h"
#include "platform/uuid.h"
#include "tags/tag_store.h"
#include "tags/tag_store_sql.h"

namespace qm::tag_store {
namespace tag_store_items_detail {

constexpr std::string_view kApply =
    "INSERT OR IGNORE INTO item_tags(id, tag_id, source_kind, source_id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, unixepoch())";
constexpr std::string_view kRemove =
    "DELETE FROM item_tags WHERE tag_id = ?1 AND source_kind = ?2 AND source_id = ?3";
constexpr std::string_view kTagsForItem =
    "SELECT t.id, t.name, t.name_folded, t.color, t.description FROM tags t "
    "JOIN item_tags it ON it.tag_id = t.id WHERE it.source_kind = ?1 AND it.source_id = ?2 "
    "ORDER BY t.name_folded";
constexpr std::string_view kItemsForTag =
    "SELECT source_kind, source_id FROM item_tags WHERE tag_id = ?1 "
    "ORDER BY source_kind, source_id";
constexpr std::string_view kListWithCounts =
    "SELECT t.id, t.name, t.name_folded, t.color, t.description, COUNT(it.id) FROM tags t "
    "LEFT JOIN item_tags it ON it.tag_id = t.id GROUP BY t.id ORDER BY t.name_folded";
constexpr std::string_view kDeleteTag = "DELETE FROM tags WHERE id = ?1";

TagsResult<TaggableItem> map_item_row(const sqlite::Statement& row) {
  auto kind = row.checked_text(0);
  if (!kind) return std::unexpected(sqlite_failure(kind.error()));
  auto id = row.checked_text(1);
  if (!id) return std::unexpected(sqlite_failure(id.error()));
  return TaggableItem{std::string(*kind), std::string(*id)};
}

TagsResult<TagWithCount> map_counted_row(const sqlite::Statement& row) {
  auto tag = map_tag_row(row);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return TagWithCount{std::move(*tag), row.int64(5)};
}

// "(?, ?), (?, ?), …" for `n` items.
std::string pair_placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 8);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "(?, ?)" : ", (?, ?)";
  return out;
}

// Runs `sql` (prepared afresh: its text depends on the chunk's size) with the
// chunk's kinds and ids bound in item order; the rows it deleted.
TagsResult<std::uint64_t> delete_chunk(sqlite::Database& db, const std::string& sql,
                                       std::span<const TaggableItem> chunk) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  int index = 0;
  for (const TaggableItem& item : chunk) {
    stmt->bind(++index, item.source_kind);
    stmt->bind(++index, item.source_id);
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_failure(ran.error()));
  return static_cast<std::uint64_t>(db.changes64());
}

TagsResult<void> purge_chunk(sqlite::Database& db, std::span<const TaggableItem> chunk,
                             PurgeCounts& counts) {
  const std::string values = " IN (VALUES " + pair_placeholders(chunk.size()) + ")";
  auto tags =
      delete_chunk(db, "DELETE FROM item_tags WHERE (source_kind, source_id)" + values, chunk);
  if (!tags) return std::unexpected(std::move(tags.error()));
  auto meta =
      delete_chunk(db, "DELETE FROM item_meta WHERE (source_kind, source_id)" + values, chunk);
  if (!meta) return std::unexpected(std::move(meta.error()));
  counts.item_tags += *tags;
  counts.item_meta += *meta;
  return {};
}

}  // namespace tag_store_items_detail

bool taggable_kind(std::string_view kind) {
  return std::ranges::find(kTaggableKinds, kind) != kTaggableKinds.end();
}

TagsResult<void> check_item_ref(std::string_view source_kind, std::string_view source_id) {
  if (!taggable_kind(source_kind)) {
    return std::unexpected(tags_error::UnknownTaggableKind{std::string(source_kind)});
  }
  if (trim_unicode_white_space(source_id).empty()) {
    return std::unexpected(tags_error::Invalid{"source_id is blank"});
  }
  return {};
}

TagsResult<bool> apply(sqlite::Database& db, std::string_view tag_id, std::string_view source_kind,
                       std::string_view source_id) {
  using namespace tag_store_items_detail;
  if (auto ref = check_item_ref(source_kind, source_id); !ref) {
    return std::unexpected(std::move(ref.error()));
  }
  return in_immediate_transaction(db, [&]() -> TagsResult<bool> {
    auto tag = find_by_id(db, tag_id);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (!*tag) return std::unexpected(tags_error::TagNotFound{std::string(tag_id)});
    const std::string id = new_uuid_v7();
    auto inserted = run_statement(db, kApply, {id, tag_id, source_kind, source_id});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return *inserted > 0;
  });
}

TagsResult<bool> remove(sqlite::Database& db, std::string_view tag_id, std::string_view source_kind,
                        std::string_view source_id) {
  using namespace tag_store_items_detail;
  if (auto ref = check_item_ref(source_kind, source_id); !ref) {
    return std::unexpected(std::move(ref.error()));
  }
  auto deleted = run_statement(db, kRemove, {tag_id, source_kind, source_id});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return *deleted > 0;
}

TagsResult<std::vector<TagRecord>> tags_for_item(sqlite::Database& db, std::string_view source_kind,
                                                 std::string_view source_id) {
  using namespace tag_store_items_detail;
  if (auto ref = check_item_ref(source_kind, source_id); !ref) {
    return std::unexpected(std::move(ref.error()));
  }
  auto stmt = db.cached(kTagsForItem);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  (*stmt)->bind(1, source_kind).bind(2, source_id);
  return collect_rows(**stmt, map_tag_row);
}

TagsResult<std::vector<TaggableItem>> items_for_tag(sqlite::Database& db, std::string_view tag_id) {
  using namespace tag_store_items_detail;
  auto stmt = db.cached(kItemsForTag);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  (*stmt)->bind(1, tag_id);
  return collect_rows(**stmt, map_item_row);
}

TagsResult<std::vector<TagWithCount>> list_with_counts(sqlite::Database& db) {
  using namespace tag_store_items_detail;
  auto stmt = db.cached(kListWithCounts);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  return collect_rows(**stmt, map_counted_row);
}

TagsResult<void> delete_tag(sqlite::Database& db, std::string_view tag_id) {
  using namespace tag_store_items_detail;
  return in_immediate_transaction(db, [&]() -> TagsResult<void> {
    auto deleted = run_statement(db, kDeleteTag, {tag_id});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted == 0) return std::unexpected(tags_error::TagNotFound{std::string(tag_id)});
    return {};
  });
}

TagsResult<PurgeCounts> purge_items(sqlite::Database& db, std::span<const TaggableItem> items) {
  using namespace tag_store_items_detail;
  if (items.empty()) return PurgeCounts{};
  return in_immediate_transaction(db, [&]() -> TagsResult<PurgeCounts> {
    PurgeCounts counts;
    for (std::size_t start = 0; start < items.size(); start += kPurgeChunk) {
      const auto chunk = items.subspan(start, std::min(kPurgeChunk, items.size() - start));
      if (auto purged = purge_chunk(db, chunk, counts); !purged) {
        return std::unexpected(std::move(purged.error()));
      }
    }
    return counts;
  });
}

}  // namespace qm::tag_store
