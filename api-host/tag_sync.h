// The tag and metadata upkeep: keeping each item's `tag` row of the search
// index in step with its tags, and the deleted items' tags and metadata
// purged (the delete commands' hooks are in api-host/tag_sync_hooks.h).
//
//   reindex_item_tags   rewrites (or removes) one item's tag row
//   list_carriers       the items carrying a tag, read before it changes
//   reindex_carriers    re-indexes them all, audits the failures once
//   purge_item_rows     deletes the items' applications, metadata and their
//                       index rows; `purge_items` audits what it did
//   check_source_kind   the commands' check of a taggable kind word
//
// Everything here runs on the locked connection, the re-index and the purge
// inside the change's own transaction (after its store work, before its
// commit), each index write a savepoint of it that undoes itself alone when
// it fails. Nothing here fails its caller's change: listings answer an empty
// list, the re-index a reason word, the purge a reason word that
// `purge_items` audits.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/tag_sync_hooks.h"
#include "svc-file/sqlite.h"
#include "tags/tag_records.h"

namespace qm::tag_sync {

// The store's item (source_kind, source_id); not the hooks' TaggableItem.
using StoreItem = qm::TaggableItem;

inline constexpr std::string_view kMutationTarget = "quillmark.tag_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.tag_mutation_failed";

// Why one item's tag row could not be rewritten; the reason words of the
// re-index.
inline constexpr std::string_view kResolveScopeFailed = "resolve_scope_failed";
inline constexpr std::string_view kExtractFailed = "extract_failed";
inline constexpr std::string_view kIndexWriteFailed = "index_write_failed";

// Rebuilds the `tag` row of the item ("<kind>:<id>") from its tags: written
// when it has tags whose names give text, removed when it has none, when
// the item does not exist, or for kind "canvas". The error is one of the
// three reason words above.
std::expected<void, std::string_view> reindex_item_tags(sqlite::Database& db, std::string_view kind,
                                                        std::string_view id);

// The items carrying the tag, by kind then id; empty on any failure.
std::vector<StoreItem> list_carriers(sqlite::Database& db, std::string_view tag_id);

struct ReindexCounts {
  std::uint64_t reindexed = 0;
  std::uint64_t failed = 0;
};

// Re-indexes each carrier in turn. When any failed, one failure event under
// `op` with `tag_id`, reason "carrier_reindex_failed" and `remaining` (the
// failures).
ReindexCounts reindex_carriers(sqlite::Database& db, std::string_view op, std::string_view tag_id,
                               std::span<const StoreItem> carriers);

// What one purge deleted, named as its audit fields.
struct PurgeSummary {
  std::uint64_t items = 0;
  std::uint64_t tag_rows = 0;
  std::uint64_t meta_rows = 0;
  std::uint64_t index_rows = 0;
};

inline constexpr std::string_view kPurgeFailed = "purge_failed";

// Deletes the items' applications and metadata in one savepoint, then, item
// by item in a savepoint of its own, their `tag` row and their `meta` rows.
// An empty list does nothing. A failed table delete is "purge_failed" (no
// index row is touched then); a failed index step only lowers `index_rows`.
std::expected<PurgeSummary, std::string_view> purge_item_rows(sqlite::Database& db,
                                                              std::span<const StoreItem> items);

// Nothing for a taggable kind; otherwise a failure event under `op` with
// `source_kind` and reason "unknown_source_kind", and the message
// "unknown taggable source_kind: <kind>".
std::expected<void, std::string> check_source_kind(std::string_view op, std::string_view kind);

}  // namespace qm::tag_sync
