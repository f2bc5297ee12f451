#include "svc-file/instances.h"

#include <sqlite3.h>

#include <type_traits>
#include <utility>

#include "platform/uuid.h"
#include "svc-file/bundle_write.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"

namespace qm::instances {
namespace instances_detail {

// z_minor goes one above the top of the page's layer ?9 (0 when it is empty).
constexpr std::string_view kInsert =
    "INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, height, "
    "z_index, z_minor, settings, schema_version, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "(SELECT COALESCE(MAX(z_minor) + 1, 0) FROM canvas_instances "
    "WHERE page_id = ?2 AND z_index = ?9), "
    "?10, ?11, unixepoch(), unixepoch())";

// The CASE reads the row as it was: a given ?8 is stored, a canvas staying in
// its layer keeps its z_minor, one changing layer goes on top of layer ?6.
constexpr std::string_view kUpdate =
    "UPDATE canvas_instances "
    "SET x = ?2, y = ?3, width = ?4, height = ?5, "
    "z_minor = CASE "
    "WHEN ?8 IS NOT NULL THEN ?8 "
    "WHEN z_index = ?6 THEN z_minor "
    "ELSE (SELECT COALESCE(MAX(o.z_minor) + 1, 0) FROM canvas_instances o "
    "WHERE o.page_id = canvas_instances.page_id "
    "AND o.z_index = ?6 AND o.id <> canvas_instances.id) "
    "END, "
    "z_index = ?6, "
    "settings = ?7, updated_at = unixepoch() "
    "WHERE id = ?1";

constexpr std::string_view kDelete = "DELETE FROM canvas_instances WHERE id = ?1";

SvcFileError no_rows() { return svc_error::Sqlite{"query returned no rows"}; }

// Whether `sql` with ?1 bound to `key` yields a row.
SvcResult<bool> has_row(sqlite::Database& db, std::string_view sql, std::string_view key) {
  auto row = db.first_row(sql, [](const sqlite::Statement&) { return true; }, key);
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return row->has_value();
}

// The references an insert names: the page, then the blob.
SvcResult<void> check_references(sqlite::Database& db, const NewInstance& instance) {
  auto page = has_row(db, "SELECT 1 FROM nodes WHERE id = ?1", instance.page_id);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!*page) return std::unexpected(svc_error::NodeNotFound{instance.page_id});
  auto blob = has_row(db, "SELECT 1 FROM blobs WHERE hash = ?1", instance.source_hash);
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return std::unexpected(svc_error::InstanceSourceMissing{instance.source_hash});
  return {};
}

// The row just written, read back on the same connection.
SvcResult<CanvasInstance> read_back(sqlite::Database& db, std::string_view id) {
  auto row = select_by_id(db, id);
  if (!row) return std::unexpected(std::move(row.error()));  // a `Sqlite` already
  if (!*row) return std::unexpected(no_rows());
  return std::move(**row);
}

}  // namespace instances_detail

SvcResult<CanvasInstance> insert_instance(sqlite::Database& db, const NewInstance& instance) {
  using namespace instances_detail;
  if (!is_instance_kind(instance.kind)) {
    return std::unexpected(svc_error::UnknownInstanceKind{instance.kind});
  }
  if (auto named = check_references(db, instance); !named) {
    return std::unexpected(std::move(named.error()));
  }
  const std::string id = new_uuid_v7();
  auto stmt = db.prepare(kInsert);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, id).bind(2, instance.page_id).bind(3, instance.kind).bind(4, instance.source_hash);
  stmt->bind(5, instance.x).bind(6, instance.y).bind(7, instance.width).bind(8, instance.height);
  stmt->bind(9, instance.z_index).bind(10, instance.settings);
  stmt->bind(11, std::int64_t{instance.schema_version});
  if (auto ran = stmt->run(); !ran) {
    // The references were there a moment ago: a foreign-key refusal can only
    // be the blob's.
    if (ran.error().extended_code == SQLITE_CONSTRAINT_FOREIGNKEY) {
      return std::unexpected(svc_error::InstanceSourceMissing{instance.source_hash});
    }
    return std::unexpected(sqlite_error(ran.error()));
  }
  return read_back(db, id);
}

SvcResult<CanvasInstance> create_instance(const BundleConnection& conn, const NewInstance& instance,
                                          const bundle::AlsoCommit<CanvasInstance>& also) {
  return bundle::in_write_transaction(
      conn, bundle::Begin::immediate,
      [&](sqlite::Database& db) { return insert_instance(db, instance); }, also);
}

SvcResult<std::optional<CanvasInstance>> get_instance(const BundleConnection& conn,
                                                      std::string_view id) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return select_by_id(guard->db(), id);
}

SvcResult<std::optional<CanvasInstance>> select_by_id(sqlite::Database& db, std::string_view id) {
  static const std::string kSql = std::string(kSelectInstanceColumns) + " WHERE id = ?1";
  auto stmt = db.cached(kSql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  (*stmt)->bind(1, id);
  auto found = (*stmt)->step();
  if (!found) return std::unexpected(sqlite_error(found.error()));
  if (!*found) return std::nullopt;
  auto row = CanvasInstance::from_row(**stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(*row);
}

SvcResult<std::vector<CanvasInstance>> list_by_page(const BundleConnection& conn,
                                                    std::string_view page_id) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return list_by_page_tx(guard->db(), page_id);
}

SvcResult<std::vector<CanvasInstance>> list_by_page_tx(sqlite::Database& db,
                                                       std::string_view page_id) {
  // Cached: the catalog's walk lists the canvases of thousands of pages.
  static const std::string kSql = std::string(kSelectInstanceColumns) +
                                  " WHERE page_id = ?1 ORDER BY z_index, z_minor, created_at, id";
  auto stmt = db.cached(kSql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  (*stmt)->bind(1, page_id);
  std::vector<CanvasInstance> rows;
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(sqlite_error(more.error()));
    if (!*more) return rows;
    auto row = CanvasInstance::from_row(**stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

SvcResult<CanvasInstance> update_instance(const BundleConnection& conn, std::string_view id,
                                          const InstanceChange& change,
                                          const bundle::AlsoCommit<CanvasInstance>& also) {
  using namespace instances_detail;
  return bundle::in_write_transaction(
      conn, bundle::Begin::immediate,
      [&](sqlite::Database& db) -> SvcResult<CanvasInstance> {
        auto stmt = db.prepare(kUpdate);
        if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
        stmt->bind(1, id).bind(2, change.x).bind(3, change.y).bind(4, change.width);
        stmt->bind(5, change.height).bind(6, change.z_index).bind(7, change.settings);
        stmt->bind(8, change.z_minor);
        if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
        if (db.changes() == 0) return std::unexpected(svc_error::InstanceNotFound{std::string(id)});
        return read_back(db, id);
      },
      also);
}

SvcResult<void> delete_instance(const BundleConnection& conn, std::string_view id,
                                const bundle::AlsoCommit<void>& also) {
  using namespace instances_detail;
  return bundle::in_write_transaction(
      conn, bundle::Begin::immediate,
      [&](sqlite::Database& db) -> SvcResult<void> {
        auto stmt = db.prepare(kDelete);
        if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
        stmt->bind(1, id);
        if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
        if (db.changes() == 0) return std::unexpected(svc_error::InstanceNotFound{std::string(id)});
        return {};
      },
      also);
}

}  // namespace qm::instances
