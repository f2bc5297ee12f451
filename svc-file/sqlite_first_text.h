// The lookup of one text by fixed SQL: the first column of the first row,
// the statement from the connection's cache, which the nodes, the tags and
// the search's placing of hits run again and again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "svc-file/sqlite.h"

namespace qm::sqlite {

// The first column of the first row of `sql`, with `params` bound to ?1,
// ?2, ..., as text: nothing when there is no row or the value is NULL, a
// conversion error when it holds another type (Statement::checked_text).
template <class... Params>
Result<std::optional<std::string>> cached_first_text(Database& db, std::string_view sql,
                                                     const Params&... params) {
  auto row = db.cached_first_row(
      sql,
      [](const Statement& s) -> Result<std::optional<std::string>> {
        if (s.is_null(0)) return std::nullopt;
        auto text = s.checked_text(0);
        if (!text) return std::unexpected(std::move(text.error()));
        return std::string(*text);
      },
      params...);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return std::move(**row);
}

}  // namespace qm::sqlite
