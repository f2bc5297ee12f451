// The upkeep of item metadata outside the store: the search row of one
// metadata key kept in step with the `item_meta` table, the key as the audit
// trail may show it, and the kind check the metadata commands run before
// anything else.
//
// The re-index runs on the locked connection, inside the change that set or
// removed the key (its writes are savepoints that undo themselves alone).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api-host/tag_sync.h"
#include "svc-file/sqlite.h"

namespace qm::tag_sync {

// The audit targets and the re-index reason words are tag_sync.h's.
// Re-writes, or deletes, the `meta` search row "<kind>:<id>#<key>" of one
// item after the key was set or removed: the row follows the stored value
// when the item resolves to a scope and the value has a text, and is deleted
// otherwise (a removed key, a value without text, a missing item, the kind
// canvas). `folded_key` is the trimmed key folded with
// tag_store::fold_text. Answers the rows written or deleted, or one of the
// three reasons above.
std::expected<std::uint64_t, std::string_view> reindex_item_meta(sqlite::Database& db,
                                                                 std::string_view source_kind,
                                                                 std::string_view source_id,
                                                                 std::string_view folded_key);

// The `key` the audit trail shows for a metadata key as typed: one of the
// well-known keys "capture_time", "geo", "place" and "camera" when the
// trimmed, folded key is exactly that, else "<custom>": a key of the user's
// own never reaches the audit file.
std::string audit_meta_key(std::string_view key);

}  // namespace qm::tag_sync
