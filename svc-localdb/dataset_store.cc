#include "svc-localdb/dataset_store.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "platform/uuid.h"
#include "records/json_text.h"
#include "records/json_writer.h"

namespace qm::dataset_store {
namespace dataset_store_detail {

using namespace localdb_error;

// SQLite's extended result code of a UNIQUE constraint failure.
constexpr int kUniqueViolation = SQLITE_CONSTRAINT_UNIQUE;

constexpr std::string_view kDatasetColumns =
    "id, instance_id, shape, source_kind, row_count, schema_version, created_at, updated_at";

constexpr std::string_view kInsertDataset =
    "INSERT INTO datasets(id, instance_id, shape, source_kind, row_count,\n"
    "                                      schema_version, created_at, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, unixepoch(), unixepoch())";

constexpr std::string_view kInsertColumn =
    "INSERT INTO dataset_columns(id, dataset_id, col_key, name, type_hint,\n"
    "                                             position, created_at, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, unixepoch(), unixepoch())";

constexpr std::string_view kInsertRowsHead =
    "INSERT INTO dataset_rows(id, dataset_id, seq, cells, created_at, updated_at)";

constexpr std::string_view kListColumns =
    "SELECT id, dataset_id, col_key, name, type_hint, position, created_at, updated_at\n"
    "             FROM dataset_columns WHERE dataset_id = ?1\n"
    "             ORDER BY position, col_key";

constexpr std::string_view kListRowsHead =
    "SELECT id, dataset_id, seq, cells, created_at, updated_at\n"
    "                     FROM dataset_rows WHERE dataset_id = ?1\n"
    "                     ORDER BY ";

// The sort value: SQLite's `->>` extraction of the member named by ?2, whose
// text is a checked key and so cannot leave the quotes of the path.
constexpr std::string_view kSortByCell = "cells ->> ('$.\"' || ?2 || '\"')";

constexpr std::string_view kRowOwner =
    "SELECT d.id, ci.id, ci.kind\n"
    "               FROM dataset_rows r\n"
    "               JOIN datasets d ON d.id = r.dataset_id\n"
    "               JOIN canvas_instances ci ON ci.id = d.instance_id\n"
    "              WHERE r.id = ?1";

constexpr std::string_view kDatasetOwner =
    "SELECT ci.id, ci.kind\n"
    "               FROM datasets d\n"
    "               JOIN canvas_instances ci ON ci.id = d.instance_id\n"
    "              WHERE d.id = ?1";

constexpr std::string_view kTabularKinds[] = {"database", "spreadsheet"};
constexpr std::string_view kEditableKind = "spreadsheet";

LocaldbError invalid(std::string sentence) { return InvalidInput{std::move(sentence)}; }

// `["a", "b"]`: how a refusal lists the accepted words.
std::string word_list(std::span<const std::string_view> words) {
  std::string out = "[";
  for (const auto word : words) {
    if (out.size() > 1) out += ", ";
    out += '"' + std::string(word) + '"';
  }
  return out + "]";
}

bool one_of(std::string_view value, std::span<const std::string_view> words) {
  for (const auto word : words) {
    if (word == value) return true;
  }
  return false;
}

LocaldbResult<void> check_word(std::string_view what, std::string_view value,
                               std::span<const std::string_view> words) {
  if (one_of(value, words)) return {};
  return std::unexpected(
      invalid(std::string(what) + " '" + std::string(value) + "' not in " + word_list(words)));
}

LocaldbResult<void> check_shape_and_source(std::string_view shape, std::string_view source_kind) {
  constexpr std::string_view kShapes[] = {"table", "list"};
  constexpr std::string_view kSourceKinds[] = {"csv", "json", "paste"};
  if (auto r = check_word("shape", shape, kShapes); !r) return r;
  return check_word("source_kind", source_kind, kSourceKinds);
}

// The canvas must exist and be one of the two table kinds.
LocaldbResult<void> check_tabular_instance(sqlite::Database& db, std::string_view instance_id) {
  auto kind = db.first_row(
      "SELECT kind FROM canvas_instances WHERE id = ?1",
      [](const sqlite::Statement& s) { return std::string(s.text(0)); }, instance_id);
  if (!kind) return std::unexpected(sqlite_failure(kind.error()));
  if (!*kind) return std::unexpected(InstanceNotFound{std::string(instance_id)});
  if (!one_of(**kind, kTabularKinds)) {
    return std::unexpected(NotTabular{std::string(instance_id), std::move(**kind)});
  }
  return {};
}

LocaldbResult<void> check_columns(std::span<const IngestedColumn> columns) {
  std::set<std::string_view> seen;
  for (const IngestedColumn& column : columns) {
    const std::string quoted = "col_key '" + column.col_key + "'";
    if (!is_valid_key(column.col_key)) {
      return std::unexpected(invalid(quoted + " must match " + std::string(kKeyPattern)));
    }
    if (column.position < 0) return std::unexpected(invalid(quoted + " position must be >= 0"));
    if (!seen.insert(column.col_key).second) {
      return std::unexpected(invalid("duplicate " + quoted));
    }
  }
  return {};
}

DatasetRecord dataset_of(const sqlite::Statement& s) {
  return {std::string(s.text(0)),
          std::string(s.text(1)),
          std::string(s.text(2)),
          std::string(s.text(3)),
          s.int64(4),
          s.int64(5),
          s.int64(6),
          s.int64(7)};
}

LocaldbResult<std::string> insert_dataset(sqlite::Database& db, std::string_view instance_id,
                                          std::string_view shape, std::string_view source_kind,
                                          std::size_t row_count) {
  auto stmt = db.prepare(kInsertDataset);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  std::string id = new_uuid_v7();
  stmt->bind(1, id)
      .bind(2, instance_id)
      .bind(3, shape)
      .bind(4, source_kind)
      .bind(5, static_cast<std::int64_t>(row_count))
      .bind(6, 1);
  if (auto r = stmt->run(); !r) {
    if (r.error().extended_code == kUniqueViolation) {
      return std::unexpected(DatasetExists{std::string(instance_id)});
    }
    return std::unexpected(sqlite_failure(r.error()));
  }
  return id;
}

LocaldbResult<void> insert_columns(sqlite::Database& db, std::string_view dataset_id,
                                   std::span<const IngestedColumn> columns) {
  auto stmt = db.prepare(kInsertColumn);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  for (const IngestedColumn& column : columns) {
    stmt->reset();
    stmt->bind(1, new_uuid_v7())
        .bind(2, dataset_id)
        .bind(3, column.col_key)
        .bind(4, column.name)
        .bind(5, column.type_hint.word())
        .bind(6, column.position);
    if (auto r = stmt->run(); !r) return std::unexpected(sqlite_failure(r.error()));
  }
  return {};
}

// Rows go in batches of kRowBatch per statement: one statement per row
// spends about as long starting and finishing as inserting. The last rows,
// fewer than a batch, go one by one through the same form of statement.
constexpr std::size_t kRowBatch = 32;

// "INSERT … VALUES (…), (…), …" for `count` rows: ?1 the dataset id, then
// each row's id, seq and cells. The text is fixed; only the count varies.
std::string insert_rows_sql(std::size_t count) {
  std::string sql(kInsertRowsHead);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = 2 + 3 * i;  // the row's first parameter
    sql += i == 0 ? "\n                 VALUES " : ",\n                        ";
    sql += "(?" + std::to_string(p) + ", ?1, ?" + std::to_string(p + 1) + ", ?" +
           std::to_string(p + 2) + ", unixepoch(), unixepoch())";
  }
  return sql;
}

// Binds rows [first, first + count) to a statement made by insert_rows_sql
// and runs it.
LocaldbResult<void> run_rows(sqlite::Statement& stmt, std::string_view dataset_id,
                             std::span<const CellsText> rows, std::size_t first,
                             std::size_t count) {
  stmt.reset();
  stmt.bind(1, dataset_id);
  for (std::size_t i = 0; i < count; ++i) {
    const int at = static_cast<int>(2 + 3 * i);
    stmt.bind(at, new_uuid_v7())
        .bind(at + 1, static_cast<std::int64_t>(first + i))
        .bind(at + 2, rows[first + i].text());
  }
  if (auto r = stmt.run(); !r) return std::unexpected(sqlite_failure(r.error()));
  return {};
}

// The cells go in as the text they hold, already compact JSON: the table's
// CHECK refuses anything else.
LocaldbResult<void> insert_rows(sqlite::Database& db, std::string_view dataset_id,
                                std::span<const CellsText> rows) {
  std::size_t seq = 0;
  if (rows.size() >= kRowBatch) {
    auto batch = db.prepare(insert_rows_sql(kRowBatch));
    if (!batch) return std::unexpected(sqlite_failure(batch.error()));
    for (; rows.size() - seq >= kRowBatch; seq += kRowBatch) {
      if (auto r = run_rows(*batch, dataset_id, rows, seq, kRowBatch); !r) return r;
    }
  }
  if (seq == rows.size()) return {};
  auto single = db.prepare(insert_rows_sql(1));
  if (!single) return std::unexpected(sqlite_failure(single.error()));
  for (; seq < rows.size(); ++seq) {
    if (auto r = run_rows(*single, dataset_id, rows, seq, 1); !r) return r;
  }
  return {};
}

LocaldbResult<DatasetRecord> read_dataset(sqlite::Database& db, std::string_view where,
                                          std::string_view key) {
  const std::string sql = "SELECT " + std::string(kDatasetColumns) + " FROM datasets WHERE " +
                          std::string(where) + " = ?1";
  auto row = db.first_row(sql, dataset_of, key);
  if (!row) return std::unexpected(sqlite_failure(row.error()));
  if (!*row) return std::unexpected(Sqlite{"the new dataset row cannot be read back"});
  return std::move(**row);
}

std::string direction(bool descending) { return descending ? "DESC" : "ASC"; }

DatasetRowRecord row_of(const sqlite::Statement& s) {
  records::ParseOptions options;
  options.merge_repeated_keys = true;
  auto cells = records::parse_json_text(s.text(3), options);
  return {std::string(s.text(0)),
          std::string(s.text(1)),
          s.int64(2),
          cells ? std::move(*cells) : records::JsonNode(),
          s.int64(4),
          s.int64(5)};
}

template <class Row, class Read>
LocaldbResult<std::vector<Row>> collect(sqlite::Statement& stmt, Read read) {
  std::vector<Row> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(sqlite_failure(more.error()));
    if (!*more) return out;
    out.push_back(read(stmt));
  }
}

struct Owner {
  std::string instance_id;
  std::string kind;
};

LocaldbResult<void> check_editable(const Owner& owner) {
  if (owner.kind == kEditableKind) return {};
  return std::unexpected(NotEditable{owner.instance_id, owner.kind});
}

}  // namespace dataset_store_detail

bool is_valid_key(std::string_view key) {
  using namespace dataset_store_detail;
  if (key.empty()) return false;
  for (const char c : key) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

LocaldbResult<DatasetRecord> create_for_instance(sqlite::Database& db, std::string_view instance_id,
                                                 std::string_view shape,
                                                 std::string_view source_kind,
                                                 std::span<const IngestedColumn> columns,
                                                 std::span<const CellsText> rows) {
  using namespace dataset_store_detail;
  if (auto r = check_shape_and_source(shape, source_kind); !r) return std::unexpected(r.error());
  if (auto r = check_tabular_instance(db, instance_id); !r) return std::unexpected(r.error());
  if (auto r = check_columns(columns); !r) return std::unexpected(r.error());

  auto dataset_id = insert_dataset(db, instance_id, shape, source_kind, rows.size());
  if (!dataset_id) return std::unexpected(dataset_id.error());
  if (auto r = insert_columns(db, *dataset_id, columns); !r) return std::unexpected(r.error());
  if (auto r = insert_rows(db, *dataset_id, rows); !r) return std::unexpected(r.error());
  return read_dataset(db, "id", *dataset_id);
}

LocaldbResult<DatasetRecord> create_dataset(sqlite::Database& db, std::string_view instance_id,
                                            std::string_view shape, std::string_view source_kind,
                                            std::span<const IngestedColumn> columns,
                                            std::span<const CellsText> rows) {
  using namespace dataset_store_detail;
  // Deferred, the connection's default kind (a savepoint when the import runs
  // inside a larger change).
  return sqlite::in_transaction(
      db, sqlite::Begin::deferred,
      [&] { return create_for_instance(db, instance_id, shape, source_kind, columns, rows); },
      sqlite_failure);
}

LocaldbResult<std::optional<DatasetRecord>> dataset_for_instance(sqlite::Database& db,
                                                                 std::string_view instance_id) {
  using namespace dataset_store_detail;
  static const std::string sql =
      "SELECT " + std::string(kDatasetColumns) + " FROM datasets WHERE instance_id = ?1";
  auto row = db.cached_first_row(sql, dataset_of, instance_id);
  if (!row) return std::unexpected(sqlite_failure(row.error()));
  return std::move(*row);
}

LocaldbResult<std::vector<DatasetColumnRecord>> list_columns(sqlite::Database& db,
                                                             std::string_view dataset_id) {
  using namespace dataset_store_detail;
  auto stmt = db.prepare(kListColumns);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  stmt->bind(1, dataset_id);
  return collect<DatasetColumnRecord>(*stmt, [](const sqlite::Statement& s) {
    return DatasetColumnRecord{std::string(s.text(0)),
                               std::string(s.text(1)),
                               std::string(s.text(2)),
                               std::string(s.text(3)),
                               std::string(s.text(4)),
                               s.int64(5),
                               s.int64(6),
                               s.int64(7)};
  });
}

LocaldbResult<std::vector<DatasetRowRecord>> list_rows(sqlite::Database& db,
                                                       std::string_view dataset_id,
                                                       std::optional<std::string_view> sort_col_key,
                                                       bool descending) {
  using namespace dataset_store_detail;
  // The key is checked before any statement text is built from the sort.
  if (sort_col_key && !is_valid_key(*sort_col_key)) {
    return std::unexpected(invalid("sort_col_key '" + std::string(*sort_col_key) + "' must match " +
                                   std::string(kKeyPattern)));
  }
  const std::string sql = std::string(kListRowsHead) +
                          std::string(sort_col_key ? kSortByCell : "seq") + " " +
                          direction(descending) + ", id";
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  stmt->bind(1, dataset_id);
  if (sort_col_key) stmt->bind(2, *sort_col_key);
  return collect<DatasetRowRecord>(*stmt, row_of);
}

LocaldbResult<std::string> editable_row_dataset(sqlite::Database& db, std::string_view row_id) {
  using namespace dataset_store_detail;
  struct RowOwner {
    std::string dataset_id;
    Owner owner;
  };
  auto found = db.first_row(
      kRowOwner,
      [](const sqlite::Statement& s) {
        return RowOwner{std::string(s.text(0)), {std::string(s.text(1)), std::string(s.text(2))}};
      },
      row_id);
  if (!found) return std::unexpected(sqlite_failure(found.error()));
  if (!*found) return std::unexpected(NotFound{Missing::Row, std::string(row_id)});
  if (auto r = check_editable((*found)->owner); !r) return std::unexpected(r.error());
  return std::move((*found)->dataset_id);
}

LocaldbResult<void> require_editable_dataset(sqlite::Database& db, std::string_view dataset_id) {
  using namespace dataset_store_detail;
  auto found = db.cached_first_row(
      kDatasetOwner,
      [](const sqlite::Statement& s) {
        return Owner{std::string(s.text(0)), std::string(s.text(1))};
      },
      dataset_id);
  if (!found) return std::unexpected(sqlite_failure(found.error()));
  if (!*found) return std::unexpected(NotFound{Missing::Dataset, std::string(dataset_id)});
  return check_editable(**found);
}

}  // namespace qm::dataset_store
