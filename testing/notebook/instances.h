// Test support for the canvas store and canvas command tests: the SQL that
// makes a blob row and the rows that hang off a canvas (its sketch and
// rich-text documents, a calendar event, a dataset with a column and a row),
// and their count; the same text runs through a connection here or through
// the sqlite3 shell in process tests. And a notebook database with a small
// tree and two blobs for canvases to stand on.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "svc-file/instances.h"
#include "testing/notebook/nodes.h"

namespace qm::testing {

// A well-formed blob hash: one hexadecimal digit 64 times.
inline std::string blob_hash(char digit) { return std::string(64, digit); }

// A `blobs` row for `hash`, unreferenced and not marked deleted.
inline std::string blob_row_sql(const std::string& hash) {
  return "INSERT INTO blobs(hash, size_bytes, refcount, created_at, updated_at) VALUES ('" + hash +
         "', 3, 0, 1, 1);";
}

// "refcount deleted_at" of the blob, deleted_at as "NULL" or "stamped".
inline std::string blob_state_sql(const std::string& hash) {
  return "SELECT refcount || ' ' || CASE WHEN deleted_at IS NULL THEN 'NULL' ELSE 'stamped' END "
         "FROM blobs WHERE hash = '" +
         hash + "';";
}

// The ids of the rows `satellite_rows_sql` makes for canvas `id`: `id` with
// its first character replaced, so two canvases get distinct ones.
struct SatelliteIds {
  explicit SatelliteIds(const std::string& id)
      : canvas("'" + id + "'"),
        event("'e" + id.substr(1) + "'"),
        dataset("'d" + id.substr(1) + "'"),
        column("'c" + id.substr(1) + "'"),
        row("'f" + id.substr(1) + "'") {}
  // Each quoted as an SQL text.
  std::string canvas, event, dataset, column, row;
};

// One row of each kind that hangs off canvas `id`: a sketch and a rich-text
// document, a calendar event, and a dataset with one column and one row.
inline std::string satellite_rows_sql(const std::string& id) {
  const SatelliteIds ids(id);
  const auto insert = [](std::string_view table, std::string_view columns,
                         const std::string& values) {
    return "INSERT INTO " + std::string(table) + "(" + std::string(columns) + ") VALUES (" +
           values + ");";
  };
  constexpr std::string_view kDocument =
      "instance_id, data, schema_version, created_at, updated_at";
  return insert("sketch_instances", kDocument, ids.canvas + ", '{}', 1, 1, 1") +
         insert("rich_text_instances", kDocument, ids.canvas + ", '{}', 1, 1, 1") +
         insert("calendar_events", "id, instance_id, start_utc, end_utc, created_at, updated_at",
                ids.event + ", " + ids.canvas + ", 10, 20, 1, 1") +
         insert("datasets", "id, instance_id, source_kind, schema_version, created_at, updated_at",
                ids.dataset + ", " + ids.canvas + ", 'csv', 1, 1, 1") +
         insert("dataset_columns", "id, dataset_id, col_key, position, created_at, updated_at",
                ids.column + ", " + ids.dataset + ", 'a', 0, 1, 1") +
         insert("dataset_rows", "id, dataset_id, seq, created_at, updated_at",
                ids.row + ", " + ids.dataset + ", 0, 1, 1");
}

// How many of those rows there are for canvas `id`, as "sketch rich_text
// events datasets columns rows".
inline std::string satellite_count_sql(const std::string& id) {
  const SatelliteIds ids(id);
  const auto count = [](std::string_view table, std::string_view column, const std::string& key) {
    return "(SELECT count(*) FROM " + std::string(table) + " WHERE " + std::string(column) + " = " +
           key + ")";
  };
  return "SELECT " + count("sketch_instances", "instance_id", ids.canvas) + " || ' ' || " +
         count("rich_text_instances", "instance_id", ids.canvas) + " || ' ' || " +
         count("calendar_events", "instance_id", ids.canvas) + " || ' ' || " +
         count("datasets", "instance_id", ids.canvas) + " || ' ' || " +
         count("dataset_columns", "dataset_id", ids.dataset) + " || ' ' || " +
         count("dataset_rows", "dataset_id", ids.dataset) + ";";
}

// Sets a canvas's lifecycle columns as a row might hold them.
inline std::string lifecycle_sql(const std::string& id, std::string_view state,
                                 const std::optional<std::string>& reason,
                                 const std::optional<std::string>& note) {
  const auto text = [](const std::optional<std::string>& v) {
    return v ? "'" + *v + "'" : std::string("NULL");
  };
  return "UPDATE canvas_instances SET lifecycle = '" + std::string(state) +
         "', lifecycle_reason = " + text(reason) + ", lifecycle_note = " + text(note) +
         " WHERE id = '" + id + "';";
}

// A notebook database at the latest schema holding
//
//   notebook
//   ├── group
//   │   └── page
//   └── other (page)
//
// and two blobs, "aaaa…" and "bbbb…", with their canvas helpers.
class CanvasDb : public NotebookDb {
 public:
  CanvasDb()
      : notebook(add(NodeKind::notebook, std::nullopt, "Notebook")),
        group(add(NodeKind::group, notebook.id, "Group")),
        page(add(NodeKind::page, group.id, "Page")),
        other(add(NodeKind::page, notebook.id, "Other")) {
    exec_sql(conn_, blob_row_sql(blob_a) + blob_row_sql(blob_b));
  }

  // A canvas to place: a picture of blob a, 10 × 10 at (1, 2), on `page_id`.
  instances::NewInstance picture(const std::string& page_id, std::int64_t z_index = 0) const {
    return {page_id, "picture", blob_a, 1, 2, 10, 10, z_index, "{}", 1};
  }

  // Places a canvas through the store; throws, failing the test, when that
  // fails.
  CanvasInstance place(const instances::NewInstance& instance) const {
    auto row = instances::create_instance(conn_, instance);
    if (!row) throw std::runtime_error("cannot place a canvas: " + row.error().display());
    return *row;
  }

  std::string blob_state(const std::string& hash) const {
    return query_text(conn_, blob_state_sql(hash));
  }

  const std::string blob_a = blob_hash('a');
  const std::string blob_b = blob_hash('b');
  const NodeRow notebook, group, page, other;
};

}  // namespace qm::testing
