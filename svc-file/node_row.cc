/*
 * Turns a row of the node select into a struct and maps node kinds to and from their stored words.
 * Decoding happens once, into a view that borrows its text; the owning row is made by copying that
 * view, and can lend a view of itself back.
 */
#include "svc-file/node_row.h"

#include "svc-file/errors/database.h"

namespace qm {
namespace node_row_detail {

// Column indexes of `kSelectNodeColumns`.
enum Column : int {
  // Numbered from 0 in select order, so a column added or moved there must move here too.
  kId,
  kKind,
  kParentId,
  kName,
  kPosition,
  kChildCount,
  kIsTemplate,
  kCreatedAt,
  kUpdatedAt,
  kIsArchived,
  kSettings,
};

}  // namespace node_row_detail

// The enumerator's value is the index into the word table, so the two must keep the same order.
std::string_view node_kind_word(NodeKind kind) {
  return record_words(kind)[static_cast<std::size_t>(kind)];
}

std::expected<NodeKind, std::string> node_kind_from_word(std::string_view word) {
  const auto words = record_words(NodeKind{});
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<NodeKind>(i);
  }
  return std::unexpected("unknown node kind: " + std::string(word));
}

// The text still belongs to the statement, so use the view, or copy it with `to_row`, before the
// statement is stepped, reset or finalized.
SvcResult<NodeRowView> NodeRowView::from_row(const sqlite::Statement& stmt) {
  using namespace node_row_detail;
  auto kind = node_kind_from_word(stmt.text(kKind));
  if (!kind) {
    return std::unexpected(
        svc_error::Sqlite{"conversion error in column 1 (kind): " + kind.error()});
  }
  // NULL becomes nullopt, which keeps it distinct from an empty string.
  const auto optional_text = [&stmt](int col) -> std::optional<std::string_view> {
    if (stmt.is_null(col)) return std::nullopt;
    return stmt.text(col);
  };
  NodeRowView row;
  row.id = stmt.text(kId);
  row.kind = *kind;
  row.parent_id = optional_text(kParentId);
  row.name = stmt.text(kName);
  row.position = stmt.text(kPosition);
  row.child_count = stmt.int64(kChildCount);
  row.is_template = stmt.int64(kIsTemplate) != 0;
  row.created_at = stmt.int64(kCreatedAt);
  row.updated_at = stmt.int64(kUpdatedAt);
  row.is_archived = stmt.int64(kIsArchived) != 0;
  row.settings = optional_text(kSettings);
  return row;
}

NodeRow NodeRowView::to_row() const {
  const auto copy = [](std::optional<std::string_view> text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return std::string(*text);
  };
  // Filled by position: the flags and settings come before the timestamps here, unlike in the
  // column order.
  return NodeRow{std::string(id),       kind,        copy(parent_id), std::string(name),
                 std::string(position), child_count, is_template,     is_archived,
                 copy(settings),        created_at,  updated_at};
}

SvcResult<NodeRow> NodeRow::from_row(const sqlite::Statement& stmt) {
  auto row = NodeRowView::from_row(stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->to_row();
}

// Borrows this row's strings, so the view must not outlive the row or a change to them.
NodeRowView NodeRow::view() const {
  return NodeRowView{id,          kind,        parent_id, name,       position,  child_count,
                     is_template, is_archived, settings,  created_at, updated_at};
}

}  // namespace qm
