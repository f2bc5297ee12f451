// Glob patterns: the matcher, the SQL function `pk_glob` around it, and the
// pass that tells which field a pattern matched for hits no term explains.
#include <sqlite3.h>
#include <utf8proc.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/text.h"
#include "svc-search/search_exec.h"

namespace qm::search_exec {
namespace {

using sqlite::Database;
using sqlite::Result;

char32_t lower_of(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}
char32_t upper_of(char32_t c) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

bool same_char(char32_t a, char32_t b) { return a == b || lower_of(a) == lower_of(b); }

bool in_range(char32_t c, char32_t lo, char32_t hi) {
  const auto between = [](char32_t x, char32_t from, char32_t to) { return from <= x && x <= to; };
  for (char32_t x : {c, lower_of(c), upper_of(c)}) {
    if (between(x, lo, hi) || between(x, lower_of(lo), lower_of(hi)) ||
        between(x, upper_of(lo), upper_of(hi))) {
      return true;
    }
  }
  return false;
}

// Where the class opened at `open` ends (the index of its "]"), or npos when
// nothing closes it. The first member is taken before any "]" is looked for.
std::size_t class_end(std::u32string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && p[i] == U'^') ++i;
  if (i >= p.size()) return std::u32string_view::npos;
  return p.find(U']', i + 1);  // past the first member, which may be "]"
}

// Whether `c` is a member of the class between `open` and `close`.
bool class_matches(std::u32string_view p, std::size_t open, std::size_t close, char32_t c) {
  std::size_t i = open + 1;
  const bool negated = p[i] == U'^';
  if (negated) ++i;
  bool found = false;
  while (i < close) {
    const char32_t first = p[i];
    // A member, "-" and a character that is not the closing "]": a range.
    if (i + 2 < close && p[i + 1] == U'-') {
      found = found || in_range(c, first, p[i + 2]);
      i += 3;
    } else {
      found = found || same_char(c, first);
      ++i;
    }
  }
  return found != negated;
}

// Reads one pattern element at `pi` and tells whether it matches `c`;
// advances `pi` past it.
bool element_matches(std::u32string_view p, std::size_t& pi, char32_t c) {
  if (p[pi] == U'?') {
    ++pi;
    return true;
  }
  if (p[pi] == U'[') {
    const std::size_t close = class_end(p, pi);
    if (close != std::u32string_view::npos) {
      const bool hit = class_matches(p, pi, close, c);
      pi = close + 1;
      return hit;
    }
  }
  return same_char(c, p[pi++]);
}

std::optional<std::u32string> scalars_of(sqlite3_value* value) {
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const std::string_view text(bytes == nullptr ? "" : bytes,
                              static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return code_points(text);
}

// The Glob leaves of the tree in tree order, both sides of every operator.
void collect_globs(const SearchAstDto& tree, std::vector<const SearchLeafGlob*>& out) {
  std::vector<const SearchAstDto*> pending{&tree};
  while (!pending.empty()) {
    const SearchAstDto* node = pending.back();
    pending.pop_back();
    if (const auto* leaf = std::get_if<SearchAstLeaf>(node)) {
      if (const auto* glob = std::get_if<SearchLeafGlob>(&leaf->leaf)) out.push_back(glob);
      continue;
    }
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
    if (!*key || !page.contains(**key) || found.contains(**key)) continue;
    GlobMatch match{std::string(stmt->text(2)), cell_of(kind, id)};
    if (match.cell) {
      if (auto placed = cell_position(db, *match.cell); !placed) return placed;
    }
    found.emplace(std::move(**key), std::move(match));
  }
}

}  // namespace

bool glob_match(std::u32string_view p, std::u32string_view t) {
  std::size_t pi = 0;
  std::size_t ti = 0;
  // The most recent star: the pattern after it, and the text it resumes at.
  std::size_t star_p = std::u32string_view::npos;
  std::size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star_p = ++pi;
      star_t = ti;
      continue;
    }
    std::size_t next = pi;
    if (pi < p.size() && element_matches(p, next, t[ti])) {
      pi = next;
      ++ti;
      continue;
    }
    if (star_p == std::u32string_view::npos) return false;
    pi = star_p;  // the star takes one more character
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

int pk_glob(sqlite3_value* pattern, sqlite3_value* text) {
  const auto p = scalars_of(pattern);
  if (!p) return 0;
  const auto t = scalars_of(text);
  if (!t) return 0;
  return glob_match(*p, *t) ? 1 : 0;
}

Result<void> glob_scan(Database& db, std::vector<SearchHit>& hits, const SearchAstDto& tree) {
  std::vector<const SearchLeafGlob*> globs;
  collect_globs(tree, globs);
  if (globs.empty()) return {};
  std::set<std::string> page;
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
