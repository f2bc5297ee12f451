// What every index write of the upkeep hooks shares (used by
// search_sync_*.cc only): the hook runs on the locked connection inside the
// change's own transaction, each index operation is a savepoint of it (a
// failed one undoes itself alone, search_index.h), and the outcome goes on
// the search area's audit trail as exactly three fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "svc-file/sqlite.h"
#include "svc-search/search_index.h"

namespace qm::search_sync::detail {

using search_index::Count;

// Runs `op` (sqlite::Database& -> sqlite::Result<Count>) as one write step:
// nothing when the operation failed (and rolled back its savepoint).
template <class Op>
std::optional<Count> write_step(sqlite::Database& db, Op&& op) {
  auto count = std::forward<Op>(op)(db);
  if (!count) return std::nullopt;
  return *count;
}

// Runs `op` (sqlite::Database& -> sqlite::Result<T>) as one read step;
// nothing on a failed read.
template <class Op>
auto read_step(sqlite::Database& db, Op&& op) -> std::optional<
    typename std::remove_cvref_t<std::invoke_result_t<Op, sqlite::Database&>>::value_type> {
  auto value = std::forward<Op>(op)(db);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// "search_indexed" / "search_removed" with the count.
void audit_indexed(std::string_view source_kind, std::string_view source_id, Count count);
void audit_removed(std::string_view source_kind, std::string_view source_id, Count count);
// "search_index_failed" with `reason`.
void audit_failed(std::string_view source_kind, std::string_view source_id,
                  std::string_view reason);

inline constexpr std::string_view kWriteFailed = "index_write_failed";

// The write step's outcome audited: the success op with its count, or
// "index_write_failed".
void audit_write(std::string_view success_op, std::string_view source_kind,
                 std::string_view source_id, std::optional<Count> written);

inline constexpr std::string_view kIndexed = "search_indexed";
inline constexpr std::string_view kRemoved = "search_removed";

// The scope of a node's own rows: its nearest notebook, itself when none;
// nothing when the lookup fails (audited as "resolve_notebook_failed").
std::optional<std::string> node_scope(sqlite::Database& db, std::string_view node_id);

}  // namespace qm::search_sync::detail
