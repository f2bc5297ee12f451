// The names a query may refer to: notebook and section nodes, tag names and
// aliases. Each listing reads one row more than it returns, to tell when it
// was cut.
#include <string>
#include <utility>

#include "svc-search/search_exec.h"

namespace qm::search_exec {
namespace search_exec_scopes_detail {

using sqlite::Database;
using sqlite::Result;

constexpr std::int64_t kReadLimit = kMaxListed + 1;

constexpr std::string_view kScopesSql =
    "SELECT id, name FROM nodes WHERE kind = ?1 ORDER BY name LIMIT ?2";
constexpr std::string_view kTagNamesSql = "SELECT name FROM tags ORDER BY name_folded LIMIT ?1";
constexpr std::string_view kAliasesSql =
    "SELECT a.alias_name, t.name FROM tag_aliases a JOIN tags t ON t.id = a.tag_id "
    "ORDER BY a.alias_folded LIMIT ?1";

// Steps `stmt` to its end, handing each row to `take` (which answers an
// error to stop).
template <class Take>
Result<void> each_row(sqlite::Statement& stmt, Take&& take) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (auto taken = take(std::as_const(stmt)); !taken) return taken;
  }
}

Result<std::string> text_at(const sqlite::Statement& stmt, int col) {
  auto text = stmt.checked_text(col);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

}  // namespace search_exec_scopes_detail

sqlite::Result<ScopeListing> list_scopes(sqlite::Database& db, std::string_view kind) {
  using namespace search_exec_scopes_detail;
  auto stmt = db.prepare(kScopesSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, kind).bind(2, kReadLimit);
  ScopeListing out;
  auto ran = each_row(*stmt, [&](const sqlite::Statement& s) -> Result<void> {
    auto id = text_at(s, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = text_at(s, 1);
    if (!name) return std::unexpected(std::move(name.error()));
    out.entries.push_back({std::move(*id), std::move(*name)});
    return {};
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  out.truncated = out.entries.size() > kMaxListed;
  if (out.truncated) out.entries.resize(kMaxListed);
  return out;
}

sqlite::Result<TagTermListing> list_tag_terms(sqlite::Database& db) {
  using namespace search_exec_scopes_detail;
  TagTermListing out;
  auto names = db.prepare(kTagNamesSql);
  if (!names) return std::unexpected(std::move(names.error()));
  names->bind(1, kReadLimit);
  auto ran = each_row(*names, [&](const sqlite::Statement& s) -> Result<void> {
    auto name = text_at(s, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    out.terms.push_back({std::move(*name), std::nullopt});
    return {};
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  // Aliases are read whatever the number of names; being last, they are the
  // first to be cut.
  auto aliases = db.prepare(kAliasesSql);
  if (!aliases) return std::unexpected(std::move(aliases.error()));
  aliases->bind(1, kReadLimit);
  ran = each_row(*aliases, [&](const sqlite::Statement& s) -> Result<void> {
    auto alias = text_at(s, 0);
    if (!alias) return std::unexpected(std::move(alias.error()));
    auto canonical = text_at(s, 1);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    out.terms.push_back({std::move(*alias), std::move(*canonical)});
    return {};
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  out.truncated = out.terms.size() > kMaxListed;
  if (out.truncated) out.terms.resize(kMaxListed);
  return out;
}

}  // namespace qm::search_exec
