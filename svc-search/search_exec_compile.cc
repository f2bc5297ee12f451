// Query compilation: each leaf one fixed statement of item keys, each
// operator a compound SELECT of its two children (INTERSECT, UNION, EXCEPT).
// Only the fragments below are joined; every value of the tree is bound.
#include <string>
#include <utility>
#include <variant>

#include "svc-search/fts_syntax.h"
#include "svc-search/parse.h"
#include "svc-search/search_exec.h"
#include "tags/tag_store_fold.h"

namespace qm::search_exec {
namespace search_exec_compile_detail {

using sqlite::Database;
using sqlite::Result;
using Compiled = std::expected<CompiledQuery, CompileError>;

constexpr std::string_view kNoRows = "SELECT NULL AS ikey WHERE 0";

constexpr std::string_view kTagIdsSql =
    "SELECT id FROM tags WHERE name_folded = ?1 UNION "
    "SELECT tag_id FROM tag_aliases WHERE alias_folded = ?1";
constexpr std::string_view kEventCanvasSql =
    "SELECT instance_id FROM calendar_events WHERE id = ?1";

std::string key_of_index_rows(std::string_view from, std::string_view where) {
  std::string sql = "SELECT DISTINCT (";
  sql += key_expr;
  sql += ") AS ikey FROM ";
  sql += from;
  sql += " WHERE ";
  sql += where;
  sql += " AND (";
  sql += key_expr;
  sql += ") IS NOT NULL";
  return sql;
}

Compiled text_leaf(const SearchLeafDto& leaf) {
  // A Text or Phrase leaf always has a term.
  std::string term = fts_syntax::leaf_term(leaf).value_or("\"\"");
  return CompiledQuery{
      key_of_index_rows("search_index_fts JOIN search_index s ON s.rowid = search_index_fts.rowid",
                        "search_index_fts MATCH ?"),
      {std::move(term)}};
}

// The tag, by name or alias, whose folded form is the folded value (no
// trimming: a leading blank is part of the value).
Compiled tag_leaf(Database& db, const SearchLeafTag& leaf) {
  const std::string folded = tag_store::fold_text(leaf.value);
  if (folded.empty()) return CompiledQuery{std::string(kNoRows), {}};
  auto stmt = db.prepare(kTagIdsSql);
  if (!stmt) return std::unexpected(CompileError(std::move(stmt.error())));
  stmt->bind(1, folded);
  CompiledQuery out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(CompileError(std::move(row.error())));
    if (!*row) break;
    auto id = stmt->checked_text(0);
    if (!id) return std::unexpected(CompileError(std::move(id.error())));
    out.params.emplace_back(std::string(*id));
  }
  if (out.params.empty()) return CompiledQuery{std::string(kNoRows), {}};
  out.sql =
      "SELECT (it.source_kind || ':' || it.source_id) AS ikey FROM item_tags it WHERE "
      "it.tag_id IN (";
  for (std::size_t i = 0; i < out.params.size(); ++i) out.sql += i == 0 ? "?" : ", ?";
  out.sql += ")";
  return out;
}

// The kind word picks one of the fixed statements; only the kind names of
// the word table are bound.
struct KindStatement {
  CompiledQuery operator()(const KindNodes& nodes) const {
    return {"SELECT ('node:' || id) AS ikey FROM nodes WHERE kind = ?", {std::string(nodes.kind)}};
  }
  CompiledQuery operator()(const KindInstances& instances) const {
    return {"SELECT ('instance:' || id) AS ikey FROM canvas_instances WHERE kind = ?",
            {std::string(instances.kind)}};
  }
  CompiledQuery operator()(const KindRichText&) const {
    return {"SELECT ('canvas:' || id) AS ikey FROM canvas_instances WHERE kind = 'rich_text'", {}};
  }
  CompiledQuery operator()(const KindDataset&) const {
    return {"SELECT ('dataset:' || id) AS ikey FROM datasets", {}};
  }
};

Compiled kind_leaf(const SearchLeafKind& leaf) {
  const auto target = parse::resolve_kind_word(leaf.value);
  if (!target) return std::unexpected(CompileError(query_tree::TreeVerdict::unknown_kind));
  return std::visit(KindStatement{}, static_cast<const KindTarget::variant&>(*target));
}

Compiled date_leaf(const SearchLeafDateRange& leaf) {
  return CompiledQuery{
      "SELECT (source_kind || ':' || source_id) AS ikey FROM item_meta WHERE key = ? AND "
      "value_num >= ? AND value_num < ?",
      {std::string("capture_time"), leaf.lo_epoch, leaf.hi_epoch}};
}

// The node and its descendants, walked inside the statement: the node id is
// the one bound value, however large the subtree (an id list would pass
// SQLite's limit on bound values). The seed is the id itself, so an unknown
// id selects the rows scoped to that id alone.
Compiled scope_leaf(const SearchLeafScope& leaf) {
  return CompiledQuery{
      key_of_index_rows("search_index s",
                        "s.scope IN (WITH RECURSIVE sub(id) AS (SELECT ? UNION "
                        "SELECT n.id FROM nodes n JOIN sub ON n.parent_id = sub.id) "
                        "SELECT id FROM sub)"),
      {leaf.node_id}};
}

Compiled glob_leaf(const SearchLeafGlob& leaf) {
  CompiledQuery out{key_of_index_rows("search_index s", leaf.field ? "pk_glob(?, s.text) AND "
                                                                     "s.field = ?"
                                                                   : "pk_glob(?, s.text)"),
                    {leaf.pattern}};
  if (leaf.field) out.params.emplace_back(*leaf.field);
  return out;
}

Compiled compile_leaf(Database& db, const SearchLeafDto& leaf) {
  if (std::holds_alternative<SearchLeafText>(leaf) ||
      std::holds_alternative<SearchLeafPhrase>(leaf)) {
    return text_leaf(leaf);
  }
  if (const auto* tag = std::get_if<SearchLeafTag>(&leaf)) return tag_leaf(db, *tag);
  if (const auto* kind = std::get_if<SearchLeafKind>(&leaf)) return kind_leaf(*kind);
  if (const auto* date = std::get_if<SearchLeafDateRange>(&leaf)) return date_leaf(*date);
  if (const auto* scope = std::get_if<SearchLeafScope>(&leaf)) return scope_leaf(*scope);
  if (const auto* glob = std::get_if<SearchLeafGlob>(&leaf)) return glob_leaf(*glob);
  return std::unexpected(CompileError(query_tree::TreeVerdict::unsupported_feature));  // GeoBox
}

std::string_view compound_of(const SearchAstDto& node) {
  if (std::holds_alternative<SearchAstAnd>(node)) return " INTERSECT ";
  if (std::holds_alternative<SearchAstOr>(node)) return " UNION ";
  return " EXCEPT ";
}

// The statement under construction: one named table expression per node,
// children before their parent, so that no statement nests in another (a
// compound nested in parentheses a few levels deep overflows SQLite's
// parser stack). Leaves come left to right, and so do their placeholders.
struct Tables {
  std::string sql;
  std::vector<BoundValue> params;
  int count = 0;

  std::string add(std::string_view body, std::vector<BoundValue> values) {
    std::string name = "q" + std::to_string(++count);
    sql += sql.empty() ? "WITH " : ", ";
    sql += name + "(ikey) AS (";
    sql += body;
    sql += ")";
    for (BoundValue& value : values) params.push_back(std::move(value));
    return name;
  }
};

std::expected<std::string, CompileError> add_node(Database& db, const SearchAstDto& node,
                                                  Tables& tables) {
  if (const auto* leaf = std::get_if<SearchAstLeaf>(&node)) {
    auto compiled = compile_leaf(db, leaf->leaf);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    return tables.add(compiled->sql, std::move(compiled->params));
  }
  auto left = add_node(db, **search_ast::left_of(node), tables);
  if (!left) return left;
  auto right = add_node(db, **search_ast::right_of(node), tables);
  if (!right) return right;
  return tables.add(
      "SELECT ikey FROM " + *left + std::string(compound_of(node)) + "SELECT ikey FROM " + *right,
      {});
}

}  // namespace search_exec_compile_detail

search_exec_compile_detail::Compiled compile_query(sqlite::Database& db, const SearchAstDto& tree) {
  using namespace search_exec_compile_detail;
  // A lone leaf is its own statement.
  if (const auto* leaf = std::get_if<SearchAstLeaf>(&tree)) return compile_leaf(db, leaf->leaf);
  Tables tables;
  auto top = add_node(db, tree, tables);
  if (!top) return std::unexpected(std::move(top.error()));
  return CompiledQuery{tables.sql + " SELECT ikey FROM " + *top, std::move(tables.params)};
}

sqlite::Result<std::optional<std::string>> item_key_of(sqlite::Database& db,
                                                       std::string_view source_kind,
                                                       std::string_view source_id) {
  using namespace search_exec_compile_detail;
  const auto with = [](std::string_view kind, std::string_view id) {
    return std::optional<std::string>(std::string(kind) + ":" + std::string(id));
  };
  if (source_kind == "node") return with("node", source_id);
  if (source_kind == "canvas") return with("canvas", source_id);
  if (source_kind == "picture_caption") return with("instance", source_id);
  if (source_kind == "tag") return std::optional<std::string>(source_id);
  const std::size_t hash = source_id.find('#');
  if (source_kind == "meta") return std::optional<std::string>(source_id.substr(0, hash));
  if (source_kind == "dataset_column") {
    if (hash == std::string_view::npos) return std::nullopt;
    return with("dataset", source_id.substr(0, hash));
  }
  if (source_kind == "dataset_cell") {
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view rest = source_id.substr(hash + 1);
    const std::size_t second = rest.find('#');
    if (second == std::string_view::npos) return std::nullopt;
    return with("dataset_row", rest.substr(0, second));
  }
  if (source_kind == "calendar_event") {
    auto stmt = db.cached(kEventCanvasSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (*stmt)->bind(1, source_id);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto id = (*stmt)->checked_text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    return with("instance", *id);
  }
  return std::nullopt;
}

}  // namespace qm::search_exec
