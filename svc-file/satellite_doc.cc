#include "svc-file/satellite_doc.h"

#include <limits>

#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"

namespace qm::satellite_doc {
namespace satellite_doc_detail {

// The statements of one table. The table names are ours, never input.
struct Statements {
  std::string_view select;
  std::string_view insert;
  std::string_view update;
};

constexpr Statements kSketch = {
    "SELECT data, schema_version FROM sketch_instances WHERE instance_id = ?1",
    "INSERT INTO sketch_instances(instance_id, data, schema_version, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, unixepoch(), unixepoch())",
    "UPDATE sketch_instances SET data = ?2, schema_version = ?3, updated_at = unixepoch() "
    "WHERE instance_id = ?1",
};

constexpr Statements kRichText = {
    "SELECT data, schema_version FROM rich_text_instances WHERE instance_id = ?1",
    "INSERT INTO rich_text_instances(instance_id, data, schema_version, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, unixepoch(), unixepoch())",
    "UPDATE rich_text_instances SET data = ?2, schema_version = ?3, updated_at = unixepoch() "
    "WHERE instance_id = ?1",
};

const Statements& statements(DocTable table) {
  return table == DocTable::sketch ? kSketch : kRichText;
}

}  // namespace satellite_doc_detail

std::uint32_t narrow_schema_version(std::int64_t stored) {
  if (stored < 0 || stored > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(stored);
}

SvcResult<std::optional<SatelliteDoc>> select(sqlite::Database& db, DocTable table,
                                              std::string_view instance_id) {
  using namespace satellite_doc_detail;
  auto row = db.first_row(
      statements(table).select,
      [](const sqlite::Statement& s) {
        return SatelliteDoc{std::string(s.text(0)), narrow_schema_version(s.int64(1))};
      },
      instance_id);
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return std::move(*row);
}

sqlite::Result<void> insert(sqlite::Database& db, DocTable table, std::string_view instance_id,
                            std::string_view data, std::uint32_t schema_version) {
  using namespace satellite_doc_detail;
  auto stmt = db.prepare(statements(table).insert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, instance_id).bind(2, data).bind(3, std::int64_t{schema_version});
  return stmt->run();
}

SvcResult<void> update(sqlite::Database& db, DocTable table, std::string_view instance_id,
                       std::string_view data, std::uint32_t schema_version) {
  using namespace satellite_doc_detail;
  auto stmt = db.prepare(statements(table).update);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, instance_id).bind(2, data).bind(3, std::int64_t{schema_version});
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  if (db.changes() == 0) {
    return std::unexpected(svc_error::InstanceNotFound{std::string(instance_id)});
  }
  return {};
}

SvcResult<std::optional<SatelliteDoc>> load(const NotebookBundle& notebook, DocTable table,
                                            std::string_view instance_id) {
  if (!notebook.connection()) return std::unexpected(svc_error::Sqlite{"notebook db unavailable"});
  auto guard = bundle::lock_connection(*notebook.connection());
  if (!guard) return std::unexpected(std::move(guard.error()));
  return select(guard->db(), table, instance_id);
}

SvcResult<BundleConnection> writable_connection(const NotebookBundle& notebook) {
  if (!notebook.connection() || notebook.read_only()) {
    return std::unexpected(svc_error::ReadOnlyBundle{});
  }
  return *notebook.connection();
}

}  // namespace qm::satellite_doc
