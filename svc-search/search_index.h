// The search index's rows and every write and lookup on them.
//
// All searchable text of a notebook lives in the table `search_index`, one
// row per piece of text: a source kind, a source id and a field name it, a
// scope confines it (the id of a page, or of a notebook node), and it holds
// the text. The two full-text tables (`search_index_fts`,
// `search_index_trgm`) follow the table through its triggers, so every
// writer here touches `search_index` only.
//
// Source ids by kind ("#" and ":" are literal):
//   node            node id                          field name
//   canvas          rich-text canvas instance id     title, body
//   picture_caption canvas instance id               caption, alt
//   calendar_event  event id                         title, body
//   dataset_column  dataset id # col_key             name
//   dataset_cell    dataset id # row id # col_key    cell
//   tag             item key                         tag
//   meta            item key # metadata key          meta
// An item key is a taggable kind word, ":" and the item's id ("node:<id>").
// Rows of a node, and the tag and meta rows of a node, are scoped to the
// nearest notebook node at or above it (the node itself when there is none);
// rows of everything on a page to the page.
//
// Every operation takes the open notebook's connection, locked by the caller.
// Every write is one transaction of its own (BEGIN IMMEDIATE ... COMMIT), or,
// called inside the caller's transaction, a savepoint of it: it applies
// whole, or rolls back (to the savepoint) and answers SQLite's error, leaving
// the table and both full-text tables as they were. A write with nothing to do answers
// 0 without opening a transaction. Counts are the rows SQLite reports changed,
// summed over the statements (an upsert counts one per row). Lists of ids go
// into IN lists of at most 900 values per statement. Lookups answer an empty
// list or nothing for missing rows; only database failures are errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/enum_words.h"
#include "platform/pause_point.h"
#include "svc-file/sqlite.h"
#include "tags/tag_records.h"

namespace qm::search_index {

enum class SourceKind : std::uint8_t {
  node,
  canvas,
  picture_caption,
  calendar_event,
  dataset_column,
  dataset_cell,
  tag,
  meta,
};
constexpr std::array<std::string_view, 8> enum_words(SourceKind) {
  return {"node", "canvas", "picture_caption", "calendar_event", "dataset_column", "dataset_cell",
          "tag",  "meta"};
}

enum class Field : std::uint8_t { name, title, body, caption, alt, cell, tag, meta };
constexpr std::array<std::string_view, 8> enum_words(Field) {
  return {"name", "title", "body", "caption", "alt", "cell", "tag", "meta"};
}

// One row to write: its key is (source_kind, source_id, field).
struct IndexRow {
  SourceKind source_kind = SourceKind::node;
  std::string source_id;
  std::string scope;
  Field field = Field::name;
  std::string text;

  friend bool operator==(const IndexRow&, const IndexRow&) = default;
};

using Count = std::uint64_t;

// The most values bound into one IN list.
inline constexpr std::size_t kMaxInList = 900;

// ---- writes ----

// Inserts each row in list order, or, where its key exists, replaces scope and
// text in place (the row keeps its id). Removes nothing.
sqlite::Result<Count> upsert_rows(sqlite::Database& db, std::span<const IndexRow> rows);

// Deletes every row of the source, then upserts `rows` (of that source; not
// checked); the count is of the rows written. With no rows the source just
// loses its rows, and the answer is 0.
sqlite::Result<Count> replace_item(sqlite::Database& db, SourceKind kind,
                                   std::string_view source_id, std::span<const IndexRow> rows);

// Deletes every row of the source.
sqlite::Result<Count> remove_item(sqlite::Database& db, SourceKind kind,
                                  std::string_view source_id);

// Deletes the rows of `kind` whose source id starts with `prefix` (all meta
// rows of an item: prefix item key "#"); 0 for an empty prefix.
sqlite::Result<Count> remove_id_range(sqlite::Database& db, SourceKind kind,
                                      std::string_view prefix);

// Deletes the column and cell rows of a dataset, of one column (its column
// row and its cells in every row) or of one row. Ids and column keys are
// compared exactly: "_" and letter case are no wildcards.
sqlite::Result<Count> remove_dataset(sqlite::Database& db, std::string_view dataset_id);
// Deletes the column and cell rows of a dataset, then upserts `rows` (of that
// dataset; not checked), in one transaction; the count is of the rows
// written.
sqlite::Result<Count> replace_dataset(sqlite::Database& db, std::string_view dataset_id,
                                      std::span<const IndexRow> rows);
// Deletes the cell rows of one row of a dataset, then upserts `rows` (its
// new cell rows; not checked), in one transaction; the count is of the rows
// written.
sqlite::Result<Count> replace_dataset_row(sqlite::Database& db, std::string_view dataset_id,
                                          std::string_view row_id, std::span<const IndexRow> rows);
sqlite::Result<Count> remove_dataset_column(sqlite::Database& db, std::string_view dataset_id,
                                            std::string_view col_key);
sqlite::Result<Count> remove_dataset_row(sqlite::Database& db, std::string_view dataset_id,
                                         std::string_view row_id);

// Deletes the rows, of any kind, whose source id is one of `source_ids` or
// whose scope is one of `scopes` (a deleted subtree: its node ids and its page
// ids; a deleted calendar's events).
sqlite::Result<Count> remove_sources_and_scopes(sqlite::Database& db,
                                                std::span<const std::string> source_ids,
                                                std::span<const std::string> scopes);

// Sets `scope` on the node rows of `node_ids` (a moved subtree).
sqlite::Result<Count> rescope_nodes(sqlite::Database& db, std::span<const std::string> node_ids,
                                    std::string_view scope);

// Sets `scope` on the tag rows of `item_keys` and on the meta rows of each.
sqlite::Result<Count> rescope_annotations(sqlite::Database& db,
                                          std::span<const std::string> item_keys,
                                          std::string_view scope);

// ---- building blocks of the writes ----

// BEGIN IMMEDIATE, the body, COMMIT (inside a caller's transaction: a
// savepoint, sqlite::Transaction). A failed body or COMMIT rolls back (when a
// transaction is still open) and is the answer; so is a failed BEGIN, before
// anything ran. Every write of the index runs in it.
template <class Body>
sqlite::Result<Count> in_write_transaction(sqlite::Database& db, Body&& body) {
  return sqlite::in_transaction(db, sqlite::Begin::immediate, [&]() -> sqlite::Result<Count> {
    pause_point("search_index.write");
    return body();
  });
}

// The columns a list delete may name.
enum class ListColumn : std::uint8_t { source_id, scope };
constexpr std::array<std::string_view, 2> enum_words(ListColumn) { return {"source_id", "scope"}; }

// Upserts each row in list order inside the caller's transaction, up to 64
// rows a statement from the connection's cache; the count sums the rows
// written.
sqlite::Result<Count> upsert_each(sqlite::Database& db, std::span<const IndexRow> rows);

// Deletes the rows whose `column` is one of `values`, inside the caller's
// transaction, 900 values a statement; no statement for an empty list.
sqlite::Result<Count> delete_where_in(sqlite::Database& db, ListColumn column,
                                      std::span<const std::string> values);

// The smallest text above every text starting with `prefix`: its last
// character stepped up to the next character (U+D7FF to U+E000, past the
// surrogates); a last character U+10FFFF, which has no next, is dropped and
// the one before it stepped instead. Under SQLite's binary order (code point
// order) the texts from `prefix` up to, not including, the bound are exactly
// those starting with `prefix`. Nothing for an empty prefix, for text that is
// not UTF-8, and for a prefix made of U+10FFFF only, which every text at or
// above it starts with.
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

// ---- lookups ----

struct SubtreeNodes {
  std::vector<std::string> nodes;  // the node first, then its descendants
  std::vector<std::string> pages;  // those of kind page
};

// The node and all its descendants; two empty lists for an unknown id.
sqlite::Result<SubtreeNodes> subtree_nodes(sqlite::Database& db, std::string_view node_id);

// The nearest node of kind notebook among the node and its ancestors; none
// for an unknown node, one under no notebook, or a parent chain that comes
// back to itself.
sqlite::Result<std::optional<std::string>> notebook_of(sqlite::Database& db,
                                                       std::string_view node_id);

// The same for many nodes in a row (the hits of one page of a search): the
// chain is walked one parent at a time and every node passed shares the
// answer, so nodes that share their groups walk only what no earlier one did.
// Holds its answers for as long as it lives; the tree must not change
// meanwhile.
class NotebookLookup {
 public:
  sqlite::Result<std::optional<std::string>> of(sqlite::Database& db, std::string_view node_id);

 private:
  std::unordered_map<std::string, std::optional<std::string>> known_;
};

// The page of a canvas instance.
sqlite::Result<std::optional<std::string>> instance_page(sqlite::Database& db,
                                                         std::string_view instance_id);

// The ids of a dataset's rows, in no particular order.
sqlite::Result<std::vector<std::string>> dataset_row_ids(sqlite::Database& db,
                                                         std::string_view dataset_id);

// The stored cells text of a dataset's row; nothing for a row that is not
// the dataset's.
sqlite::Result<std::optional<std::string>> dataset_row_cells(sqlite::Database& db,
                                                             std::string_view dataset_id,
                                                             std::string_view row_id);

// The scope of a taggable item, also the tag and metadata commands' test that
// it exists: for `node` its notebook (or itself), for `instance`, `dataset`
// and `dataset_row` the page holding it. Nothing for a missing item or a
// chain broken on the way to its page, and, without reading, for any other
// kind word (`canvas` included).
sqlite::Result<std::optional<std::string>> resolve_item_scope(sqlite::Database& db,
                                                              std::string_view source_kind,
                                                              std::string_view source_id);

// The taggable items a deleted subtree takes with it, read before the
// delete: ("node", id) for each of `node_ids` in order, then for the pages'
// canvases ("instance"), their datasets ("dataset") and the datasets' rows
// ("dataset_row"), 900 page ids a statement (search_index_items.cc). No
// statement for an empty `page_ids`.
sqlite::Result<std::vector<TaggableItem>> collect_subtree_items(
    sqlite::Database& db, std::span<const std::string> node_ids,
    std::span<const std::string> page_ids);

}  // namespace qm::search_index
