// What the store's files share: database errors as TagsError, the one
// transaction protocol, and reading rows into a list. Internal to tags/.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "svc-file/sqlite.h"
#include "tags/tags_error.h"

namespace qm::tag_store {

inline TagsError sqlite_failure(const sqlite::Error& e) { return tags_error::Sqlite{e.message}; }

template <class T>
TagsResult<T> from_sqlite(sqlite::Result<T>&& r) {
  if (!r) return std::unexpected(sqlite_failure(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs the cached statement `sql` with texts bound to ?1, ?2, … in order;
// the rows it changed.
inline TagsResult<std::uint64_t> run_statement(sqlite::Database& db, std::string_view sql,
                                               std::span<const std::string_view> binds) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  int index = 0;
  for (const std::string_view bound : binds) (*stmt)->bind(++index, bound);
  if (auto ran = (*stmt)->run(); !ran) return std::unexpected(sqlite_failure(ran.error()));
  return static_cast<std::uint64_t>(db.changes64());
}
inline TagsResult<std::uint64_t> run_statement(sqlite::Database& db, std::string_view sql,
                                               std::initializer_list<std::string_view> binds) {
  return run_statement(db, sql, std::span(binds.begin(), binds.size()));
}

// Runs `work` (returning a TagsResult) inside BEGIN IMMEDIATE and commits
// when it succeeds (sqlite::in_transaction); a failed BEGIN or COMMIT is the
// store's `Sqlite` error.
template <class Work>
auto in_immediate_transaction(sqlite::Database& db, Work&& work) -> std::invoke_result_t<Work&> {
  return sqlite::in_transaction(db, sqlite::Begin::immediate, work, sqlite_failure);
}

// Steps `stmt` to its end, mapping each row with `map` (returning a TagsResult).
template <class Map>
auto collect_rows(sqlite::Statement& stmt, Map&& map) -> TagsResult<
    std::vector<typename std::invoke_result_t<Map&, const sqlite::Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<Map&, const sqlite::Statement&>::value_type> out;
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sqlite_failure(row.error()));
    if (!*row) return out;
    auto value = map(std::as_const(stmt));
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
}

}  // namespace qm::tag_store
