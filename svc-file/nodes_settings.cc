// A page's own properties: its settings document and its template flag
// (svc-file/nodes_templates.h).
#include <cstdint>
#include <utility>

#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "svc-file/nodes_shared.h"
#include "svc-file/nodes_templates.h"

namespace qm::nodes {
namespace nodes_settings_detail {

constexpr std::string_view kSettingsOp = "node_settings_set";
constexpr std::string_view kTemplateOp = "node_template_set";

// One column of a page to write: the audit op and the statement, whose ?1 is
// the id and ?2 the value.
struct PageColumn {
  std::string_view op;
  std::string_view update_sql;
};

constexpr PageColumn kSettingsColumn{
    kSettingsOp, "UPDATE nodes SET settings = ?2, updated_at = unixepoch() WHERE id = ?1"};
constexpr PageColumn kTemplateColumn{
    kTemplateOp, "UPDATE nodes SET is_template = ?2, updated_at = unixepoch() WHERE id = ?1"};

// What the write under the connection mutex came to: the updated row or the
// failure, and for a refusal to audit once the mutex is free, the kind word
// it is audited with (empty when no node has the id).
struct Written {
  SvcResult<NodeRow> row;
  std::optional<std::string> refused_kind;
};

Written refused(std::string kind, SvcFileError error) {
  return {std::unexpected(std::move(error)), std::move(kind)};
}

Written failed(SvcFileError error) { return {std::unexpected(std::move(error)), std::nullopt}; }

// Checks the node and writes the column under the connection mutex, which is
// free again when this returns.
template <class Value>
Written write_locked(const BundleConnection& conn, const PageColumn& column, std::string_view id,
                     const Value& value) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return failed(std::move(guard.error()));
  sqlite::Database& db = guard->db();
  auto found = select_row(db, id);
  if (!found) return failed(std::move(found.error()));
  if (!*found) return refused("", svc_error::NodeNotFound{std::string(id)});
  if ((*found)->kind != NodeKind::page) {
    const std::string kind(node_kind_word((*found)->kind));
    return refused(kind, svc_error::NodeNotTemplatable{kind});
  }
  auto stmt = db.prepare(column.update_sql);
  if (!stmt) return failed(sqlite_error(stmt.error()));
  stmt->bind(1, id).bind(2, value);
  if (auto ran = stmt->run(); !ran) return failed(sqlite_error(ran.error()));
  auto row = select_row(db, id);
  if (!row) return failed(std::move(row.error()));
  if (!*row) return failed(svc_error::Sqlite{"query returned no rows"});
  return {std::move(**row), std::nullopt};
}

// The write of one column with its audit, success or refusal, once the
// connection is free.
template <class Value>
SvcResult<NodeRow> write_page_column(const BundleConnection& conn, const PageColumn& column,
                                     std::string_view id, const Value& value) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  Written written = write_locked(conn, column, id, value);
  if (written.refused_kind) {
    const std::string& kind = *written.refused_kind;
    audit_failure(column.op, id, kind, kind.empty() ? "not_found" : "not_a_page");
  } else if (written.row) {
    audit_success(column.op, *written.row);
  }
  return std::move(written.row);
}

}  // namespace nodes_settings_detail

SvcResult<NodeRow> set_node_settings(const BundleConnection& conn, std::string_view id,
                                     const std::optional<std::string>& settings) {
  using namespace nodes_settings_detail;
  if (settings && settings->size() > kMaxNodeSettingsBytes) {
    audit_failure(kSettingsOp, id, "", "payload_too_large");
    return std::unexpected(svc_error::InvalidPosition{"node_settings_too_large"});
  }
  return write_page_column(conn, kSettingsColumn, id, settings);
}

SvcResult<NodeRow> set_template_flag(const BundleConnection& conn, std::string_view id,
                                     bool is_template) {
  using namespace nodes_settings_detail;
  return write_page_column(conn, kTemplateColumn, id, std::int64_t{is_template ? 1 : 0});
}

}  // namespace qm::nodes
