/*
 * Prepares the insert statements once so that a caller can bind and run them for many rows, and
 * produces ascending sibling keys to bind as positions. A caller binds a statement's parameters,
 * passes it to run_insert, then binds it again for the next row. The key sequence has no state
 * here: it lives in the caller's string.
 */
#include "bench/page_inserts.h"

#include <stdexcept>
#include <utility>

#include "svc-file/position_key.h"

namespace qm::bench {
namespace page_inserts_detail {

sqlite::Statement prepared(sqlite::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) throw std::runtime_error("cannot prepare an insert: " + stmt.error().message);
  return std::move(*stmt);
}

}  // namespace page_inserts_detail

PageInserts PageInserts::prepare(sqlite::Database& db) {
  using page_inserts_detail::prepared;
  return PageInserts{
      .node = prepared(db,
                       "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, "
                       "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, unixepoch(), unixepoch())"),
      .canvas = prepared(db,
                         "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, "
                         "width, height, schema_version, created_at, updated_at) VALUES (?1, ?2, "
                         "'rich_text', ?3, 0, 0, 600, 400, 1, unixepoch(), unixepoch())"),
      .rich = prepared(db,
                       "INSERT INTO rich_text_instances (instance_id, data, schema_version, "
                       "created_at, updated_at) VALUES (?1, ?2, 1, unixepoch(), unixepoch())"),
  };
}

void run_insert(sqlite::Statement& stmt) {
  if (auto ran = stmt.run(); !ran) throw std::runtime_error(ran.error().message);
  // Reached only after a successful run; a failure throws first and leaves the statement as it
  // was.
  stmt.reset();
}

const std::string& next_position_key(std::string& last) {
  // The result refers to the caller's own string, so the next call changes it too. Clearing that
  // string starts a new list of siblings.
  if (last.empty()) return last = std::string(position_key::kFirstKey);
  auto key = position_key::after(last);
  if (!key) throw std::runtime_error("no key after " + last + ": " + key.error().display());
  return last = std::move(*key);
}

}  // namespace qm::bench
