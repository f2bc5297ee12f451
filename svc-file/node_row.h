// The notebook tree as every reader receives it: the node kinds, the row
// record `NodeRow` read from table `nodes`, and `NewNode`, the request for a
// node to insert.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "svc-file/position_key.h"
#include "svc-file/sqlite.h"

namespace qm {

// The kinds of node, in this order: the root notebook, a group, a page.
enum class NodeKind { notebook, group, page };

// The kind words in declaration order (also how the record readers and
// writers find the words of this set).
constexpr std::array<std::string_view, 3> record_words(NodeKind) {
  return {"notebook", "group", "page"};
}

// The exact lower-case word of a kind.
std::string_view node_kind_word(NodeKind kind);
// Accepts only the three words; otherwise "unknown node kind: {word}".
std::expected<NodeKind, std::string> node_kind_from_word(std::string_view word);

struct NodeRow;

// One row of table `nodes` as it lies in a statement or in a NodeRow,
// without copies: what reading a row and writing its reply both go through.
// Holds the texts of its source and lives no longer: read from a
// statement, only until the statement steps again.
struct NodeRowView {
  std::string_view id;
  NodeKind kind = NodeKind::notebook;
  std::optional<std::string_view> parent_id;
  std::string_view name;
  std::string_view position;
  std::int64_t child_count = 0;
  bool is_template = false;
  bool is_archived = false;
  std::optional<std::string_view> settings;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The current row of a statement whose select list is
  // `kSelectNodeColumns`; an unknown kind word fails as NodeRow::from_row
  // says.
  static SvcResult<NodeRowView> from_row(const sqlite::Statement& stmt);
  NodeRow to_row() const;
};

// One row of table `nodes` (the archive details are left out).
struct NodeRow {
  std::string id;
  NodeKind kind = NodeKind::notebook;
  std::optional<std::string> parent_id;  // none for a root
  std::string name;
  std::string position;  // stored sibling order key
  std::int64_t child_count = 0;
  bool is_template = false;
  bool is_archived = false;
  std::optional<std::string> settings;  // JSON text as stored
  std::int64_t created_at = 0;          // Unix seconds
  std::int64_t updated_at = 0;

  // Reads the current row of a statement whose select list is
  // `kSelectColumns`. An unknown kind word fails as a conversion error
  // (`Sqlite`).
  static SvcResult<NodeRow> from_row(const sqlite::Statement& stmt);
  NodeRowView view() const;

  friend bool operator==(const NodeRow&, const NodeRow&) = default;
};

// The select list `NodeRow::from_row` reads, in its column order.
inline constexpr std::string_view kSelectNodeColumns =
    "SELECT id, kind, parent_id, name, position, child_count, is_template, created_at, "
    "updated_at, is_archived, settings FROM nodes";

// A node to insert: where (`parent_id`, none for a root; `position` among
// the siblings), what kind and which name.
struct NewNode {
  std::optional<std::string> parent_id;
  NodeKind kind = NodeKind::notebook;
  std::string name;
  NodePosition position;
};

}  // namespace qm
