/*
 * Tells the outcome of an index step as one audit event and finds the scope for a node's rows.
 * audit_write chooses between the three emitters by the step's result. node_scope audits its own
 * failed lookup, so a caller that gets nothing back should stop without telling it again.
 */
#include "api-host/search_sync_write.h"

#include "toolkit/audit_emit.h"

namespace qm::search_sync::detail {

void audit_indexed(std::string_view source_kind, std::string_view source_id, Count count) {
  audit_emit::emit_success(
      audit_emit::kSearchMutation, kIndexed,
      {{"source_kind", source_kind}, {"source_id", source_id}, {"count", count}});
}

void audit_removed(std::string_view source_kind, std::string_view source_id, Count count) {
  audit_emit::emit_success(
      audit_emit::kSearchMutation, kRemoved,
      {{"source_kind", source_kind}, {"source_id", source_id}, {"count", count}});
}

void audit_failed(std::string_view source_kind, std::string_view source_id,
                  std::string_view reason) {
  audit_emit::emit_failure(
      audit_emit::kSearchMutationFailed, "search_index_failed",
      {{"source_kind", source_kind}, {"source_id", source_id}, {"reason", reason}});
}

void audit_write(std::string_view success_op, std::string_view source_kind,
                 std::string_view source_id, std::optional<Count> written) {
  // Only a missing count is a failure; a count of 0 is told as a success.
  if (!written) return audit_failed(source_kind, source_id, kWriteFailed);
  if (success_op == kRemoved) return audit_removed(source_kind, source_id, *written);
  audit_indexed(source_kind, source_id, *written);
}

std::optional<std::string> node_scope(sqlite::Database& db, std::string_view node_id) {
  auto found =
      read_step(db, [&](sqlite::Database& db) { return search_index::notebook_of(db, node_id); });
  if (!found) {
    audit_failed("node", node_id, "resolve_notebook_failed");
    return std::nullopt;
  }
  // Two layers: the outer optional was a failed read, handled above; the inner one is empty when
  // the node has no notebook.
  return found->value_or(std::string(node_id));
}

}  // namespace qm::search_sync::detail
