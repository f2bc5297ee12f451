/*
 * Brings the one search row of an item's metadata key in line with the store: the item's rows are
 * extracted afresh, then the row with the matching id is replaced or deleted. Nothing is audited
 * here; a failed step comes back as a reason word. The other entry point reduces a typed key to a
 * word fit for the audit trail.
 */
#include "api-host/tag_sync_meta.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "platform/text.h"
#include "svc-search/extract.h"
#include "svc-search/search_index.h"
#include "tags/tag_store.h"
#include "toolkit/audit_emit.h"

namespace qm::tag_sync {
namespace tag_sync_meta_detail {

using search_index::IndexRow;
using search_index::SourceKind;
using Reindexed = std::expected<std::uint64_t, std::string_view>;

// These must be in folded spelling, because audit_meta_key compares them with an already folded
// key.
constexpr std::array<std::string_view, 4> kWellKnownKeys = {"capture_time", "geo", "place",
                                                            "camera"};

// Deletes the item's row for the key.
Reindexed remove_row(sqlite::Database& db, std::string_view row_id) {
  const auto removed = search_index::remove_item(db, SourceKind::meta, row_id);
  if (!removed) return std::unexpected(kIndexWriteFailed);
  return *removed;
}

Reindexed replace_row(sqlite::Database& db, std::string_view row_id, const IndexRow& row) {
  const auto written = search_index::replace_item(db, SourceKind::meta, row_id, std::span(&row, 1));
  if (!written) return std::unexpected(kIndexWriteFailed);
  return *written;
}

}  // namespace tag_sync_meta_detail

tag_sync_meta_detail::Reindexed reindex_item_meta(sqlite::Database& db,
                                                  std::string_view source_kind,
                                                  std::string_view source_id,
                                                  std::string_view folded_key) {
  using namespace tag_sync_meta_detail;
  // Kind `node`, id `A` and key `place` give `node:A#place`. purge_index_rows removes by the
  // prefix `node:A#`, so the two formats must change together.
  const std::string row_id =
      std::string(source_kind) + ":" + std::string(source_id) + "#" + std::string(folded_key);
  const auto scope = search_index::resolve_item_scope(db, source_kind, source_id);
  if (!scope) return std::unexpected(kResolveScopeFailed);
  if (!*scope) return remove_row(db, row_id);

  // The extraction is per item, not per key, so the loop picks out the one row asked for and
  // leaves the item's other rows alone.
  const auto rows = extract::item_meta_text(db, source_kind, source_id, **scope);
  if (!rows) return std::unexpected(kExtractFailed);
  for (const IndexRow& row : *rows) {
    if (row.source_id == row_id) return replace_row(db, row_id, row);
  }
  return remove_row(db, row_id);
}

std::string audit_meta_key(std::string_view key) {
  using namespace tag_sync_meta_detail;
  const std::string folded = tag_store::fold_text(trim_unicode_white_space(key));
  for (const std::string_view known : kWellKnownKeys) {
    if (folded == known) return folded;
  }
  return "<custom>";
}

}  // namespace qm::tag_sync
