#include "api-host/tag_sync_meta.h"

#include <array>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/text.h"
#include "svc-search/extract.h"
#include "svc-search/search_index.h"
#include "tags/tag_store.h"
#include "toolkit/audit_emit.h"

namespace qm::tag_sync {
namespace {

using search_index::IndexRow;
using search_index::SourceKind;
using Reindexed = std::expected<std::uint64_t, std::string_view>;

constexpr std::array<std::string_view, 4> kWellKnownKeys = {"capture_time", "geo", "place",
                                                            "camera"};

// Runs `step(db)` under the connection lock and answers its result; nothing
// when the lock cannot be had.
template <class Step>
auto locked(const BundleConnection& conn, Step&& step)
    -> std::optional<std::invoke_result_t<Step&, sqlite::Database&>> {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::nullopt;
  return std::optional<std::invoke_result_t<Step&, sqlite::Database&>>(std::in_place,
                                                                       step(guard->db()));
}

// Deletes the item's row for the key; a read-only notebook keeps it.
Reindexed remove_row(const BundleConnection& conn, std::string_view row_id) {
  if (conn.read_only) return std::unexpected(kIndexWriteFailed);
  const auto removed = locked(conn, [&](sqlite::Database& db) {
    return search_index::remove_item(db, SourceKind::meta, row_id);
  });
  if (!removed || !*removed) return std::unexpected(kIndexWriteFailed);
  return **removed;
}

Reindexed replace_row(const BundleConnection& conn, std::string_view row_id, const IndexRow& row) {
  if (conn.read_only) return std::unexpected(kIndexWriteFailed);
  const auto written = locked(conn, [&](sqlite::Database& db) {
    return search_index::replace_item(db, SourceKind::meta, row_id, std::span(&row, 1));
  });
  if (!written || !*written) return std::unexpected(kIndexWriteFailed);
  return **written;
}

}  // namespace

Reindexed reindex_item_meta(const BundleConnection& conn, std::string_view source_kind,
                            std::string_view source_id, std::string_view folded_key) {
  const std::string row_id =
      std::string(source_kind) + ":" + std::string(source_id) + "#" + std::string(folded_key);
  const auto scope = locked(conn, [&](sqlite::Database& db) {
    return search_index::resolve_item_scope(db, source_kind, source_id);
  });
  if (!scope || !*scope) return std::unexpected(kResolveScopeFailed);
  if (!**scope) return remove_row(conn, row_id);

  const auto rows = locked(conn, [&](sqlite::Database& db) {
    return extract::item_meta_text(db, source_kind, source_id, ***scope);
  });
  if (!rows || !*rows) return std::unexpected(kExtractFailed);
  for (const IndexRow& row : **rows) {
    if (row.source_id == row_id) return replace_row(conn, row_id, row);
  }
  return remove_row(conn, row_id);
}

std::string audit_meta_key(std::string_view key) {
  const std::string folded = tag_store::fold_text(trim_unicode_white_space(key));
  for (const std::string_view known : kWellKnownKeys) {
    if (folded == known) return folded;
  }
  return "<custom>";
}

}  // namespace qm::tag_sync
