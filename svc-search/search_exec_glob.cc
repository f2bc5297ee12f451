// Glob patterns: the matcher, the SQL function `pk_glob` around it, and the
// pass that tells which field a pattern matched for hits no term explains.
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/text.h"
#include "svc-search/search_exec.h"

namespace qm::search_exec {
namespace search_exec_glob_detail {

using sqlite::Database;
using sqlite::Result;

// Gives nullopt for a value that is not TEXT (a number, a blob, NULL) and for invalid UTF-8, so an
// unusable pattern stays distinct from an empty one, which gives an empty string.
std::optional<std::u32string> scalars_of(sqlite3_value* value) {
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  // The length is read after the text call, so it counts the bytes of the UTF-8 form; taking it
  // from SQLite rather than from a terminator keeps any embedded NUL.
  const std::string_view text(bytes == nullptr ? "" : bytes,
                              static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return code_points(text);
}

// The Glob leaves of the tree in tree order, both sides of every operator.
void collect_globs(const SearchAstDto& tree, std::vector<const SearchLeafGlob*>& out) {
  // An explicit stack replaces recursion, so a deeply nested tree does not use up the call stack.
  std::vector<const SearchAstDto*> pending{&tree};
  while (!pending.empty()) {
    const SearchAstDto* node = pending.back();
    pending.pop_back();
    if (const auto* leaf = std::get_if<SearchAstLeaf>(node)) {
      if (const auto* glob = std::get_if<SearchLeafGlob>(&leaf->leaf)) out.push_back(glob);
      continue;
    }
    // The right side goes on first so that the left is popped first: for an operator over a and b,
    // `out` receives a, then b.
    pending.push_back(&**search_ast::right_of(*node));
    pending.push_back(&**search_ast::left_of(*node));
  }
}

struct GlobMatch {
  std::string field;
  std::optional<SearchHitCell> cell;
};

// Records, for each key of `page` without a match yet, the first row the
// leaf's pattern matches.
Result<void> scan_leaf(Database& db, const SearchLeafGlob& leaf, const std::set<std::string>& page,
                       std::map<std::string, GlobMatch>& found) {
  // The pattern is bound once per statement, which lets pk_glob keep its parsed form between rows.
  // Preparing fails unless pk_glob is registered on this connection. The ordering decides which of
  // an item's matching sources is met first and so supplies its field.
  auto stmt =
      db.prepare(leaf.field ? "SELECT source_kind, source_id, field FROM search_index s WHERE "
                              "pk_glob(?, s.text) AND s.field = ? ORDER BY source_kind, source_id"
                            : "SELECT source_kind, source_id, field FROM search_index s WHERE "
                              "pk_glob(?, s.text) ORDER BY source_kind, source_id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, leaf.pattern);
  if (leaf.field) stmt->bind(2, *leaf.field);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    const std::string kind(stmt->text(0));
    const std::string id(stmt->text(1));
    auto key = item_key_of(db, kind, id);
    if (!key) return std::unexpected(std::move(key.error()));
    // `found` is shared by all leaves, so a key matched by an earlier leaf keeps that match.
    // Skipping here also spares such rows the cell position queries below.
    if (!*key || !page.contains(**key) || found.contains(**key)) continue;
    GlobMatch match{std::string(stmt->text(2)), cell_of(kind, id)};
    if (match.cell) {
      if (auto placed = cell_position(db, *match.cell); !placed) return placed;
    }
    found.emplace(std::move(**key), std::move(match));
  }
}

}  // namespace search_exec_glob_detail

bool glob_match(std::u32string_view pattern, std::u32string_view text) {
  return GlobPattern(pattern).matches(text);
}

std::optional<GlobPattern> glob_pattern_of(sqlite3_value* pattern) {
  using namespace search_exec_glob_detail;
  const auto p = scalars_of(pattern);
  if (!p) return std::nullopt;
  return GlobPattern(*p);
}

// An unusable pattern or a text that is not TEXT answers 0, not NULL, so a negated pk_glob is true
// for such a row.
int pk_glob(const std::optional<GlobPattern>& pattern, sqlite3_value* text) {
  if (!pattern || sqlite3_value_type(text) != SQLITE_TEXT) return 0;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(text));
  return pattern->matches_utf8(
             {bytes == nullptr ? "" : bytes, static_cast<std::size_t>(sqlite3_value_bytes(text))})
             ? 1
             : 0;
}

int pk_glob(sqlite3_value* pattern, sqlite3_value* text) {
  return pk_glob(glob_pattern_of(pattern), text);
}

// Fills only hits that have no matched field yet. Each Glob leaf costs one scan of search_index,
// so a tree without any returns before touching the database.
sqlite::Result<void> glob_scan(sqlite::Database& db, std::vector<SearchHit>& hits,
                               const SearchAstDto& tree) {
  using namespace search_exec_glob_detail;
  std::vector<const SearchLeafGlob*> globs;
  collect_globs(tree, globs);
  if (globs.empty()) return {};
  std::set<std::string> page;
  // Keys are joined as kind, colon, id (kind node with id 7 gives node:7) and must equal what
  // item_key_of returns, or no scanned row would count as on the page.
  for (const SearchHit& hit : hits) page.insert(hit.item_kind + ":" + hit.item_id);
  std::map<std::string, GlobMatch> found;
  for (const SearchLeafGlob* leaf : globs) {
    if (auto scanned = scan_leaf(db, *leaf, page, found); !scanned) return scanned;
  }
  for (SearchHit& hit : hits) {
    if (hit.matched_field) continue;
    auto it = found.find(hit.item_kind + ":" + hit.item_id);
    if (it == found.end()) continue;
    hit.matched_field = it->second.field;
    hit.cell = it->second.cell;
  }
  return {};
}

}  // namespace qm::search_exec
