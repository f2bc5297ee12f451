/*
 * Checks and rebuilds the two full-text tables by sending FTS5 its own commands as SQL. Both
 * operations hold the connection lock from before their first statement until they return, and
 * pass a lock failure on unchanged. SQLite errors are wrapped as service errors, except that
 * corruption found by the check is a normal result. The other functions here have empty bodies or
 * return empty values, so they touch neither the database nor the lock.
 */
#include "api-host/search_hooks.h"

#include "svc-file/errors/database.h"

namespace qm {
namespace search_index {

SvcResult<std::optional<std::string>> check_fts_integrity(const BundleConnection& conn) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The loop returns at the first table that fails, so a reported name says nothing about the
  // table after it.
  for (std::string_view table : {kFtsTable, kTrigramTable}) {
    // FTS5 takes commands as an insert into a column named after the table, so the name appears
    // twice: INSERT INTO search_index_fts(search_index_fts, rank) VALUES('integrity-check', 1).
    // The rank of 1 also compares the index with an external content table, not just with itself.
    const std::string sql = "INSERT INTO " + std::string(table) + "(" + std::string(table) +
                            ", rank) VALUES('integrity-check', 1)";
    if (auto done = guard->db().exec(sql); !done) {
      // Corruption is an answer, while any other code means that the check did not finish, so the
      // two must stay apart for the caller.
      if (done.error().code == SQLITE_CORRUPT) return std::string(table);
      return std::unexpected(sqlite_error(done.error()));
    }
  }
  return std::nullopt;
}

}  // namespace search_index

namespace search_sync {

SvcResult<void> rebuild_fts_tables(const BundleConnection& conn) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Taking the write lock at the start makes contention with another writer show up here, before
  // either index is touched. `tx` is declared after `guard` and so is destroyed first: a rollback
  // on an early return still runs under the connection lock.
  auto tx = sqlite::Transaction::begin_immediate(guard->db());
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  for (std::string_view table : {search_index::kFtsTable, search_index::kTrigramTable}) {
    const std::string sql =
        "INSERT INTO " + std::string(table) + "(" + std::string(table) + ") VALUES('rebuild')";
    if (auto done = guard->db().exec(sql); !done)
      return std::unexpected(sqlite_error(done.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(sqlite_error(done.error()));
  return {};
}

void open_maintenance(const BundleConnection&, NotebookHandle&, std::uint64_t, std::size_t,
                      std::atomic<std::uint64_t>*) {}

void index_node(const BundleConnection&, std::string_view, std::string_view) {}

SubtreeCapture capture_subtree(const BundleConnection&, std::string_view) { return {}; }

void remove_subtree(const BundleConnection&, const SubtreeCapture&) {}

void rescope_moved_subtree(const BundleConnection&, std::string_view) {}

void index_picture_caption(const BundleConnection&, std::string_view, std::string_view,
                           std::string_view) {}

InstanceSources collect_instance_sources(const BundleConnection&, std::string_view) { return {}; }

void remove_instance(const BundleConnection&, std::string_view, const InstanceSources&) {}

void index_rich_text(const BundleConnection&, std::string_view, std::string_view,
                     std::string_view) {}

}  // namespace search_sync
}  // namespace qm

namespace qm::search_sync {

void index_calendar_events(const BundleConnection&, std::string_view) {}

}  // namespace qm::search_sync
