#include "svc-file/node_row.h"

#include "svc-file/errors/database.h"

namespace qm {
namespace node_row_detail {

// Column indexes of `kSelectNodeColumns`.
enum Column : int {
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

SvcResult<NodeRow> NodeRow::from_row(const sqlite::Statement& stmt) {
  using namespace node_row_detail;
  auto kind = node_kind_from_word(stmt.text(kKind));
  if (!kind) {
    return std::unexpected(
        svc_error::Sqlite{"conversion error in column 1 (kind): " + kind.error()});
  }
  NodeRow row;
  row.id = std::string(stmt.text(kId));
  row.kind = *kind;
  row.parent_id = stmt.optional_text(kParentId);
  row.name = std::string(stmt.text(kName));
  row.position = std::string(stmt.text(kPosition));
  row.child_count = stmt.int64(kChildCount);
  row.is_template = stmt.int64(kIsTemplate) != 0;
  row.created_at = stmt.int64(kCreatedAt);
  row.updated_at = stmt.int64(kUpdatedAt);
  row.is_archived = stmt.int64(kIsArchived) != 0;
  row.settings = stmt.optional_text(kSettings);
  return row;
}

}  // namespace qm
