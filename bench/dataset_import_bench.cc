// Imports of a dropped table (read, parse, blob, canvas, dataset) alternating
// with the sqlite3 shell's `.import --csv` of the same file into a plain
// table of a fresh WAL database (bench/alternating.h: every call timed,
// median and p95), and the peak memory the first import adds. `add_dataset`
// ends by indexing the new table for search, which is the search index's
// cost rather than the import's; so the import is timed as the command's
// own steps without that last one, first (peak memory only grows), and the
// whole command after it for comparison. Then a 100 MB file, which must be
// refused from its size alone without the process growing by anything like
// its size. Run once by hand:
//
//   ninja -C <build> qm_dataset_import_bench && <build>/bench/qm_dataset_import_bench
//
// `--import-only` stops after the import and the shell's (for profiling).
// `--json=SHAPE` instead imports one 5,242,880-byte JSON file of that shape
// (objects, small-objects, lines, members, column-names, arrays; or one long
// element: one-cell, one-row, one-member, deep-cell) with the whole
// `add_dataset`, once, and prints the peak memory it adds over the process
// at rest; one shape a run, as the peak only grows:
//
//   for s in objects small-objects lines members column-names arrays
//            one-cell one-row one-member deep-cell; do
//     <build>/bench/qm_dataset_import_bench --json=$s; done
//
// Last, the whole `add_dataset` (indexing included), into a fresh notebook
// each call, alternating with its floor: the shell's `.import --csv` plus
// the index rows the command wrote inserted into a fresh copy of the index
// table and its two full-text tables, row by row from prepared statements,
// in one transaction (goal 2).
//
// The table: 5,242,880 bytes, about 80,000 rows of 8 mixed columns, written
// by Python's csv module.
#include <sqlite3.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/canvas_content.h"
#include "api-host/dataset_dispatch.h"
#include "api-host/instance_dispatch.h"
#include "bench/alternating.h"
#include "bench/bench_main.h"
#include "svc-file/blob_store.h"
#include "svc-file/import_source.h"
#include "svc-file/nodes.h"
#include "svc-localdb/dataset_store.h"
#include "svc-localdb/ingest.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

// Writes about `rows` rows of 8 mixed columns, padded to exactly `bytes`.
bool write_table(const fs::path& path, long rows, long bytes) {
  static constexpr const char* kScript = R"(
import csv, io, random, sys
path, rows, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(7)
out = io.StringIO()
w = csv.writer(out, lineterminator="\n")
w.writerow(["id", "name", "amount", "ratio", "active", "date", "city", "note"])
cities = ["London", "Paris", "Zürich", "New York", "Tokyo", "São Paulo"]
for i in range(rows):
    w.writerow([i, "name %d" % random.randint(0, 99999), random.randint(-10**6, 10**6),
                "%.4f" % random.random(), random.choice(["true", "false"]),
                "2024-%02d-%02d" % (random.randint(1, 12), random.randint(1, 28)),
                random.choice(cities), "note, \"quoted\" %d" % i if i % 7 == 0 else ""])
data = out.getvalue().encode()
if len(data) > size:
    data = data[:size]
    data = data[:data.rindex(b"\n") + 1]
pad = size - len(data)
head = b"%d,pad,0,0.0000,false,2024-01-01,pad," % rows
if pad > len(head) + 1:
    data += head + b"x" * (pad - len(head) - 1) + b"\n"
else:
    data += b"\n" * pad
open(path, "wb").write(data)
)";
  return testing::run_program(
             {"python3", "-c", kScript, path.string(), std::to_string(rows), std::to_string(bytes)})
             .status == 0;
}

// The process's peak resident size so far, in bytes.
double peak_rss() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Notebook : testing::NotebookFolder {
  NotebookHandle handle;
  DropEventAllowList drops;
  std::string page;

  Notebook() {
    create_bundle();
    handle.active.lock()->emplace(open_bundle());
    const BundleConnection conn = *(*handle.active.lock())->connection();
    auto book = nodes::insert_node(conn, NewNode{std::nullopt, NodeKind::notebook, "N", {}});
    page = nodes::insert_node(conn, NewNode{book->id, NodeKind::page, "P", {}})->id;
  }

  // The steps `add_dataset` takes for an admitted file, in its order,
  // without the search indexing that ends it.
  bool import_steps(const fs::path& path) {
    const auto bytes = svc_file::read_import_source(path);
    if (!bytes) return false;
    const auto table = ingest::csv_records(*bytes, /*header_row=*/true);
    if (!table) return false;
    auto active = handle.active.lock();
    const NotebookBundle& notebook = **active;
    const BundleConnection conn = *notebook.connection();
    auto store = BlobStore::open(notebook.blobs_dir(), conn);
    if (!store) return false;
    auto blob = blob_store::put(*store, *bytes);
    if (!blob) return false;
    const PagePlacement at{page, {0, 0, 100, 100}, 0, "{}"};
    return canvas_content::create_with_content(
               conn, instance_dispatch::placed_instance(at, "database", blob->hash),
               [&](sqlite::Database& db, const CanvasInstance& created) {
                 return dataset_store::create_dataset(db, created.id, table->shape, "csv",
                                                      table->columns, table->rows)
                     .has_value();
               })
        .has_value();
  }

  std::expected<DatasetImportDto, std::string> import(const fs::path& path) {
    drop_allow_list::admit_picked_path(drops, path);
    return dataset_dispatch::add_dataset(handle, drops,
                                         {path.string(), {page, {0, 0, 100, 100}, 0, "{}"}});
  }
};

// ---- the alternating rounds ----

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(text + " in " + sql);
  }
}

// The index rows a notebook holds, as the five texts of each.
std::vector<std::array<std::string, 5>> index_rows_of(const fs::path& notebook_db) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(notebook_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT source_kind, source_id, scope, field, text FROM search_index "
                     "WHERE source_kind IN ('dataset_column', 'dataset_cell') ORDER BY id",
                     -1, &stmt, nullptr);
  std::vector<std::array<std::string, 5>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::array<std::string, 5> row;
    for (int col = 0; col < 5; ++col) {
      row[static_cast<std::size_t>(col)] =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The index schema of `notebook_db` without its triggers.
std::vector<std::string> index_schema(const fs::path& notebook_db) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(notebook_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND (name IN "
                     "('search_index', 'search_index_fts', 'search_index_trgm') OR (type = "
                     "'index' AND tbl_name = 'search_index')) ORDER BY type = 'index', rowid",
                     -1, &stmt, nullptr);
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// The floor's index half: every row into the table and both full-text
// tables from three prepared statements, in one transaction, in a fresh
// database.
void insert_index_floor(const fs::path& path, const std::vector<std::string>& schema,
                        const std::vector<std::array<std::string, 5>>& rows) {
  fs::remove(path);
  fs::remove(fs::path(path.string() + "-wal"));
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  for (const std::string& sql : schema) exec(db, sql);
  exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* table = nullptr;
  sqlite3_stmt* words = nullptr;
  sqlite3_stmt* trigrams = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO search_index (id, source_kind, source_id, scope, field, text) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &table, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO search_index_fts (rowid, source_kind, scope, field, text) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &words, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO search_index_trgm (rowid, text) VALUES (?1, ?2)", -1,
                     &trigrams, nullptr);
  const auto text = [](sqlite3_stmt* stmt, int at, const std::string& value) {
    sqlite3_bind_text(stmt, at, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  };
  std::int64_t id = 0;
  for (const auto& row : rows) {
    ++id;
    sqlite3_bind_int64(table, 1, id);
    for (int col = 0; col < 5; ++col) text(table, col + 2, row[static_cast<std::size_t>(col)]);
    sqlite3_bind_int64(words, 1, id);
    text(words, 2, row[0]);
    text(words, 3, row[2]);
    text(words, 4, row[3]);
    text(words, 5, row[4]);
    sqlite3_bind_int64(trigrams, 1, id);
    text(trigrams, 2, row[4]);
    for (sqlite3_stmt* stmt : {table, words, trigrams}) {
      if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(stmt);
    }
  }
  for (sqlite3_stmt* stmt : {table, words, trigrams}) sqlite3_finalize(stmt);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The whole `add_dataset`, into a fresh notebook every call, alternating
// with its floor: the shell's `.import --csv` plus the index rows the
// command writes inserted into fresh index tables.
void alternate_command(const fs::path& base, const fs::path& csv) {
  // One command untimed, for the rows the floor writes.
  std::optional<Notebook> notebook(std::in_place);
  if (!notebook->import(csv)) throw std::runtime_error("add_dataset failed");
  const fs::path notebook_db = notebook->root() / "notebook.db";
  const auto rows = index_rows_of(notebook_db);
  const auto schema = index_schema(notebook_db);
  notebook.emplace();
  const fs::path plain = base / "floor_plain.db";
  const fs::path index = base / "floor_index.db";
  bench::Alternation run;
  const auto& command = run.side(
      "add_dataset",
      [&] {
        if (!notebook->import(csv)) throw std::runtime_error("add_dataset failed");
      },
      [&] { notebook.emplace(); });
  const auto& floor = run.side(
      ".import + index rows",
      [&] {
        const auto shell =
            testing::run_program({"sqlite3", "-batch", "-bail", "-cmd", "PRAGMA journal_mode=WAL;",
                                  plain.string(), ".import --csv " + csv.string() + " t"});
        if (shell.status != 0) throw std::runtime_error("sqlite3 .import failed");
        insert_index_floor(index, schema, rows);
      },
      [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(plain.string() + suffix);
      });
  run.run({.rounds = 5, .calls = 1, .warmup = 0});
  std::printf("%zu index rows a call\n", rows.size());
  bench::print_header();
  bench::print_ratio("add_dataset, whole", command, floor, 2.0);
}

// A JSON text of exactly `bytes` bytes: `open`, then `item` (each '#'
// numbered) as often as it fits, joined by `separator`, then `close`, padded
// with spaces.
std::string json_text(std::string_view open, std::string_view item, std::string_view separator,
                      std::string_view close, std::size_t bytes) {
  std::string out(open);
  for (long n = 0;; ++n) {
    std::string next(item);
    if (const auto at = next.find('#'); at != std::string::npos)
      next.replace(at, 1, std::to_string(n));
    if (out.size() + separator.size() + next.size() + close.size() > bytes) break;
    if (n > 0) out += separator;
    out += next;
  }
  out += close;
  out.resize(bytes, ' ');
  return out;
}

std::optional<std::string> json_shape(std::string_view shape, std::size_t bytes) {
  if (shape == "objects")
    return json_text("[", R"({"name":"Ada","qty":3,"day":"2024-01-31","flag":true})", ",", "]",
                     bytes);
  if (shape == "small-objects") return json_text("[", R"({"a":1})", ",", "]", bytes);
  if (shape == "lines") return json_text("", R"({"name":"Ada","qty":3})", "\n", "\n", bytes);
  if (shape == "members") return json_text("{", R"("k#":"v")", ",", "}", bytes);
  if (shape == "column-names") return json_text("[", R"({"c#":1})", ",", "]", bytes);
  if (shape == "arrays") return json_text("[", R"([1,"x",null,2.5])", ",", "]", bytes);
  if (shape == "one-cell") return json_text(R"([{"a":[)", "1", ",", "]}]", bytes);
  if (shape == "one-row") return json_text("[[", "1", ",", "]]", bytes);
  if (shape == "one-member") return json_text(R"({"a":[)", R"({"b":"x"})", ",", "]}", bytes);
  if (shape == "deep-cell") {
    const std::string open = R"([{"a":)" + std::string(120, '[');
    return json_text(open, "1", ",", std::string(120, ']') + "}]", bytes);
  }
  return std::nullopt;
}

// The whole `add_dataset` of one JSON file of `shape`, and the peak memory it
// adds over the process at rest (the notebook open, the file written).
int run_json(std::string_view shape) {
  const auto text = json_shape(shape, svc_file::kMaxImportSourceBytes);
  if (!text) {
    std::fprintf(stderr, "no JSON shape %.*s\n", static_cast<int>(shape.size()), shape.data());
    return 1;
  }
  testing::TempDir dir;
  const fs::path path = fs::canonical(dir.path()) / "table.json";
  std::ofstream(path, std::ios::binary) << *text;
  Notebook notebook;
  const double rss_before = peak_rss();
  const auto start = Clock::now();
  const auto imported = notebook.import(path);
  const double ms = ms_since(start);
  const double growth = peak_rss() - rss_before;
  std::printf(
      "json %-14.*s %zu bytes  %s  %8.1f ms  peak growth %6.1f MiB  (goal: under 64)\n",
      static_cast<int>(shape.size()), shape.data(), text->size(),
      imported ? ("rows " + std::to_string(imported->row_count)).c_str() : imported.error().c_str(),
      ms, growth / kMiB);
  return 0;
}

int run(bool import_only) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path csv = base / "table.csv";
  const fs::path huge = base / "huge.csv";
  if (!write_table(csv, 80'000, 5'242'880) || !write_table(huge, 1'000'000, 100'000'000)) {
    std::fprintf(stderr, "python3 could not write the tables\n");
    return 1;
  }

  // The reading part alone, for the breakdown.
  const auto read_start = Clock::now();
  const auto source = svc_file::read_import_source(csv);
  const double read_ms = ms_since(read_start);
  const auto parse_start = Clock::now();
  const auto parsed = ingest::csv_records(source.value_or(""), /*header_row=*/true);
  const double parse_ms = ms_since(parse_start);
  if (!parsed) {
    std::fprintf(stderr, "the table did not parse\n");
    return 1;
  }

  Notebook notebook;
  // The first import alone, for the peak memory it adds (peak memory only
  // grows, so it is measured before anything else).
  const double rss_before = peak_rss();
  const bool stored = notebook.import_steps(csv);
  const double growth = peak_rss() - rss_before;
  if (!stored) {
    std::fprintf(stderr, "the import steps failed\n");
    return 1;
  }

  // Then the import and the shell's, alternating, every call timed.
  const fs::path plain = base / "plain.db";
  bench::Alternation run;
  const auto& import = run.side("import", [&] {
    if (!notebook.import_steps(csv)) throw std::runtime_error("the import steps failed");
  });
  const auto& shell = run.side(
      "sqlite3 .import",
      [&] {
        const auto done =
            testing::run_program({"sqlite3", "-batch", "-bail", "-cmd", "PRAGMA journal_mode=WAL;",
                                  plain.string(), ".import --csv " + csv.string() + " t"});
        if (done.status != 0) throw std::runtime_error("sqlite3 .import failed");
      },
      [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(plain.string() + suffix);
      });
  run.run({.rounds = 5, .calls = 1, .warmup = 0});

  std::printf("file            %ld bytes, %zu rows kept x %zu columns\n",
              static_cast<long>(fs::file_size(csv)), parsed->rows.size(), parsed->columns.size());
  std::printf("read %.1f ms, parse %.1f ms (once, for the breakdown)\n", read_ms, parse_ms);
  bench::print_header();
  bench::print_ratio("import of the table", import, shell, 2.0);
  std::printf("peak growth     %10.1f MiB  (goal: at most 64)\n", growth / kMiB);
  if (import_only) return 0;

  const double command_rss_before = peak_rss();
  const auto command_start = Clock::now();
  const auto imported = notebook.import(csv);
  const double command_ms = ms_since(command_start);
  const double command_growth = peak_rss() - command_rss_before;
  if (!imported) {
    std::fprintf(stderr, "import failed: %s\n", imported.error().c_str());
    return 1;
  }

  const double huge_before = peak_rss();
  const auto refused = notebook.import(huge);
  const double huge_growth = peak_rss() - huge_before;

  std::printf("rows            %u kept of %ld\n", imported->row_count,
              static_cast<long>(imported->row_count) + static_cast<long>(imported->rows_truncated));
  std::printf(
      "add_dataset     %10.1f ms, peak growth %.1f MiB beyond the import's"
      "  (the whole command, search indexing included)\n",
      command_ms, command_growth / kMiB);
  std::printf("100 MB file     %s, peak growth %.1f MiB\n",
              refused ? "imported (!)" : refused.error().c_str(), huge_growth / kMiB);
  alternate_command(base, csv);
  return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  return qm::bench::run_main("dataset_import_bench", [&] {
    if (first.starts_with("--json=")) return qm::run_json(first.substr(7));
    return qm::run(first == "--import-only");
  });
}
