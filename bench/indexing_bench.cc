// The search index's whole-notebook work through the real program, each
// beside its floor, alternating round after round in one run
// (bench/alternating.h), on a notebook kept earlier by
// `qm_search_query_bench --keep=FILE` (fully indexed; its size is its
// --pages):
//
//   qm_indexing_bench --from=FILE [--rounds=5] [--rebuild] [--open]
//   qm_indexing_bench --row-edit [--rounds=5]
//
// rebuild: `rebuild_search_index`, beside the same index rows inserted into
//   a copy of the index tables without the full-text triggers, then one
//   full-text 'rebuild' of both tables, in one transaction (goal 1.5).
// open: `open_notebook` of the fully indexed notebook (the program running,
//   the notebook open: the open closes it and opens it again), its catalog
//   refresh included, beside the database opened from the sqlite3 C API
//   with the program's pragmas and the statements the open must run: the
//   schema version, the roots, whether the index has a row, the sources
//   counted up to the maintenance threshold, and the first pages past the
//   catalog's page limit with their canvases; then the catalog's load (the
//   file the program wrote, read and parsed) and its atomic save (written
//   back compact to a file of the floor's own: a temporary file, fsync,
//   rename, fsync of the folder) (goal 2).
// row edit (on a notebook of its own, no --from): `insert_row` into a table
//   of 50,000 rows of three cells (written behind the program, indexed by its
//   rebuild), beside the statements of an appended row in one transaction,
//   into a copy of the same notebook through its own triggers: the table's
//   owner looked up, the row inserted after the highest `seq`, the rows
//   counted into `row_count`, and the index rows of its three cells
//   (goal 3; ten calls a round).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alternating.h"
#include "bench/bench_main.h"
#include "bench/headless_program.h"
#include "testing/notebook/sql.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// A rebuild of a large notebook takes longer than a call is given otherwise.
constexpr int kLongCallMs = 1'800'000;

struct Options {
  std::string from;
  int rounds = 5;
  bool rebuild = false;
  bool open = false;
  bool row_edit = false;
  int table_rows = 50000;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--from=")) {
      options.from = std::string(arg.substr(7));
    } else if (arg.starts_with("--rounds=")) {
      options.rounds = std::stoi(std::string(arg.substr(9)));
    } else if (arg == "--rebuild") {
      options.rebuild = true;
    } else if (arg == "--open") {
      options.open = true;
    } else if (arg == "--row-edit") {
      options.row_edit = true;
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (options.from.empty() && !options.row_edit) fail("--from=FILE is needed");
  if (!options.rebuild && !options.open) options.rebuild = options.open = true;
  return options;
}

using Program = bench::HeadlessProgram;

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    fail(text + " in " + sql.substr(0, 200));
  }
}

// A prepared statement run to its end (the rows read and dropped).
void run_all(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    fail(std::string(sqlite3_errmsg(db)) + " in " + sql);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
}

// ---- rebuild ----

// The floor's database: the index table and its two full-text tables as the
// notebook declares them, no triggers, and the notebook's index rows held
// in a plain table to insert from.
void make_rebuild_floor(const fs::path& notebook_db, const fs::path& floor_db) {
  sqlite3* db = nullptr;
  if (sqlite3_open(floor_db.c_str(), &db) != SQLITE_OK) fail("cannot open the floor database");
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "ATTACH '" + notebook_db.string() + "' AS nb");
  sqlite3_stmt* schema = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT sql FROM nb.sqlite_master WHERE sql IS NOT NULL AND (name IN "
                     "('search_index', 'search_index_fts', 'search_index_trgm') OR (type = "
                     "'index' AND tbl_name = 'search_index')) ORDER BY type = 'index', rowid",
                     -1, &schema, nullptr);
  std::vector<std::string> statements;
  while (sqlite3_step(schema) == SQLITE_ROW) {
    statements.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(schema, 0)));
  }
  sqlite3_finalize(schema);
  for (const std::string& sql : statements) exec(db, sql);
  exec(db,
       "CREATE TABLE rows AS SELECT source_kind, source_id, scope, field, text "
       "FROM nb.search_index ORDER BY id");
  exec(db, "DETACH nb");
  sqlite3_close(db);
}

// One floor call: the rows inserted from a prepared statement without
// triggers and both full-text tables rebuilt, in one transaction.
void rebuild_floor(sqlite3* db) {
  exec(db, "BEGIN IMMEDIATE");
  exec(db, "DELETE FROM search_index");
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "SELECT source_kind, source_id, scope, field, text FROM rows", -1, &read,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  while (sqlite3_step(read) == SQLITE_ROW) {
    for (int col = 0; col < 5; ++col) {
      sqlite3_bind_text(insert, col + 1,
                        reinterpret_cast<const char*>(sqlite3_column_text(read, col)),
                        sqlite3_column_bytes(read, col), SQLITE_STATIC);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(read);
  sqlite3_finalize(insert);
  exec(db, "INSERT INTO search_index_fts(search_index_fts) VALUES('rebuild')");
  exec(db, "INSERT INTO search_index_trgm(search_index_trgm) VALUES('rebuild')");
  exec(db, "COMMIT");
}

void bench_rebuild(Program& program, const fs::path& notebook_db, const fs::path& scratch,
                   int rounds) {
  const fs::path floor_path = scratch / "rebuild_floor.db";
  make_rebuild_floor(notebook_db, floor_path);
  sqlite3* floor_db = nullptr;
  if (sqlite3_open(floor_path.c_str(), &floor_db) != SQLITE_OK) fail("cannot open the floor");
  bench::Alternation run;
  const auto& rebuild = run.side("rebuild_search_index", [&] {
    program.value("rebuild_search_index", Json{{"req", Json::object()}}, kLongCallMs);
  });
  const auto& floor = run.side("insert + 'rebuild'", [&] { rebuild_floor(floor_db); });
  run.run({.rounds = rounds, .calls = 1, .warmup = 0});
  sqlite3_close(floor_db);
  bench::print_header();
  bench::print_ratio("rebuild_search_index", rebuild, floor, 1.5);
}

// ---- open ----

// The catalog's load and atomic save, as the floor does them: the file the
// program keeps, read whole and parsed, then written back compact into
// `folder` by way of a temporary file, as a save that survives a crash must.
void catalog_floor(const fs::path& catalog, const fs::path& folder) {
  const Json loaded = Json::parse(testing::read_text(catalog));
  const std::string text = loaded.dump();
  const fs::path temp = folder / "notebook-catalog.json.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write the floor's catalog");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced) fail("cannot write the floor's catalog");
  if (::rename(temp.c_str(), (folder / "notebook-catalog.json").c_str()) != 0) fail("rename");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) fail("cannot flush the floor's folder");
  ::close(dir);
}

// One floor call: what the open must read, from the C API.
void open_floor(const fs::path& notebook_db) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(notebook_db.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    fail("cannot open the notebook");
  }
  exec(db,
       "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON; "
       "PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000");
  run_all(db, "PRAGMA user_version");
  run_all(db, "SELECT * FROM nodes WHERE parent_id IS NULL ORDER BY position");
  run_all(db, "SELECT EXISTS(SELECT 1 FROM search_index)");
  run_all(db, "SELECT COUNT(*) FROM (SELECT 1 FROM nodes LIMIT 5001)");
  run_all(db,
          "SELECT n.id, n.name, ci.id, ci.kind FROM (SELECT id, name FROM nodes WHERE kind = "
          "'page' LIMIT 5001) n LEFT JOIN canvas_instances ci ON ci.page_id = n.id");
  sqlite3_close(db);
}

void bench_open(Program& program, const fs::path& notebook, const fs::path& catalog,
                const fs::path& scratch, int rounds) {
  const Json args{{"req", {{"path", notebook.string()}}}};
  const fs::path floor_folder = scratch / "catalog_floor";
  fs::create_directories(floor_folder);
  bench::Alternation run;
  const auto& open = run.side("open_notebook", [&] { program.value("open_notebook", args); });
  const auto& floor = run.side("C API open + catalog", [&] {
    open_floor(notebook / "notebook.db");
    catalog_floor(catalog, floor_folder);
  });
  run.run({.rounds = rounds, .calls = 1, .warmup = 1});
  const Json entries = Json::parse(testing::read_text(catalog))["payload"]["entries"];
  std::printf("catalog: %zu bytes, %zu pages in the notebook's entry\n",
              static_cast<std::size_t>(fs::file_size(catalog)),
              entries.empty() ? std::size_t{0} : entries.back()["pages"].size());
  bench::print_header();
  bench::print_ratio("open_notebook", open, floor, 2.0);
}

// ---- row edit ----

Json req(Json fields) { return Json{{"req", std::move(fields)}}; }

// A table canvas of `rows` rows of three cells, written behind the program
// and indexed by its rebuild; answers the canvas.
std::string table_of(Program& program, const fs::path& notebook, int rows) {
  const Json opened = program.value("open_or_create_notebook", req({{"path", notebook.string()}}));
  const std::string page =
      program.value("insert_node", req({{"kind", "page"},
                                        {"parent_id", opened["root_nodes"][0]["id"]},
                                        {"name", "Rows"},
                                        {"position", {{"type", "append"}}}}))["id"];
  const std::string sheet = program.value("create_editable_table", req({{"page_id", page},
                                                                        {"x", 0},
                                                                        {"y", 0},
                                                                        {"width", 300},
                                                                        {"height", 200},
                                                                        {"z_index", 0},
                                                                        {"settings", "{}"}}))["id"];
  sqlite3* db = nullptr;
  if (sqlite3_open((notebook / "notebook.db").c_str(), &db) != SQLITE_OK) fail("cannot open");
  sqlite3_busy_timeout(db, 5000);
  exec(db, "BEGIN IMMEDIATE");
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(rows) +
               ") INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) "
               "SELECT printf('00000000-0000-7000-8000-%012d', i), d.id, i + 2, "
               "json_object('c0', 'row ' || i || ' word' || (i % 997), 'c1', i, 'c2', "
               "'x' || (i % 89)), unixepoch(), unixepoch() FROM n, datasets d "
               "WHERE d.instance_id = '" +
               sheet + "'");
  exec(db,
       "UPDATE datasets SET row_count = (SELECT COUNT(*) FROM dataset_rows r WHERE "
       "r.dataset_id = datasets.id) WHERE instance_id = '" +
           sheet + "'");
  exec(db, "COMMIT");
  sqlite3_close(db);
  program.value("rebuild_search_index", req(Json::object()), kLongCallMs);
  return sheet;
}

// One floor call: the row and the index rows of its three cells, in one
// transaction, through the notebook's own triggers.
void insert_row_floor(sqlite3* db, const std::string& dataset, const std::string& page, int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-7000-9000-%012d", n);
  const std::string cells[] = {"new " + std::to_string(n), std::to_string(n), "y"};
  exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* owner = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT ci.id, ci.kind FROM datasets d JOIN canvas_instances ci ON ci.id = "
                     "d.instance_id WHERE d.id = ?1",
                     -1, &owner, nullptr);
  sqlite3_bind_text(owner, 1, dataset.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(owner) != SQLITE_ROW) fail("the floor's table has no owner");
  sqlite3_finalize(owner);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, "
                     "updated_at) VALUES (?1, ?2, (SELECT max(seq) + 1 FROM dataset_rows WHERE "
                     "dataset_id = ?2), json_object('c0', ?3, 'c1', ?4, 'c2', ?5), unixepoch(), "
                     "unixepoch())",
                     -1, &row, nullptr);
  sqlite3_bind_text(row, 1, id, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(row, 2, dataset.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(row, 3, cells[0].c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(row, 4, n);
  sqlite3_bind_text(row, 5, cells[2].c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(row) != SQLITE_DONE) fail(sqlite3_errmsg(db));
  sqlite3_finalize(row);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE datasets SET row_count = (SELECT COUNT(*) FROM dataset_rows WHERE "
                     "dataset_id = ?1), updated_at = unixepoch() WHERE id = ?1",
                     -1, &count, nullptr);
  sqlite3_bind_text(count, 1, dataset.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(count) != SQLITE_DONE) fail(sqlite3_errmsg(db));
  sqlite3_finalize(count);
  sqlite3_stmt* index = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
                     "VALUES ('dataset_cell', ?1, ?2, 'cell', ?3)",
                     -1, &index, nullptr);
  for (int c = 0; c < 3; ++c) {
    const std::string source = dataset + "#" + id + "#c" + std::to_string(c);
    sqlite3_bind_text(index, 1, source.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(index, 2, page.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(index, 3, cells[c].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(index) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(index);
  }
  sqlite3_finalize(index);
  exec(db, "COMMIT");
}

// Answers the first column of the first row of `sql`.
std::string text_of(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return out;
}

void bench_row_edit(const fs::path& data_home, const fs::path& folder, int rounds, int rows) {
  const fs::path notebook = folder / "Rows.quillmark";
  Program program(data_home);
  const std::string sheet = table_of(program, notebook, rows);
  // The floor writes into a copy of the same notebook.
  const fs::path copy = folder / "rows_floor.db";
  sqlite3* db = nullptr;
  sqlite3_open((notebook / "notebook.db").c_str(), &db);
  exec(db, "VACUUM INTO '" + copy.string() + "'");
  const std::string dataset =
      text_of(db, "SELECT id FROM datasets WHERE instance_id = '" + sheet + "'");
  const std::string page =
      text_of(db, "SELECT page_id FROM canvas_instances WHERE id = '" + sheet + "'");
  const std::string indexed = text_of(db, "SELECT COUNT(*) FROM search_index");
  sqlite3_close(db);
  sqlite3* floor_db = nullptr;
  sqlite3_open(copy.c_str(), &floor_db);
  exec(floor_db,
       "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; "
       "PRAGMA recursive_triggers = ON; PRAGMA synchronous = NORMAL");
  int n = 0;
  bench::Alternation run;
  const auto& insert = run.side("insert_row", [&] {
    const std::string k = std::to_string(++n);
    program.value("insert_row",
                  req({{"instance_id", sheet},
                       {"cells", R"({"c0":"new )" + k + R"(","c1":)" + k + R"(,"c2":"y"})"}}));
  });
  const auto& floor =
      run.side("row + count + index rows", [&] { insert_row_floor(floor_db, dataset, page, ++n); });
  // What any call through the program costs, whatever it does.
  const auto& idle =
      run.side("is_notebook_open", [&] { program.value("is_notebook_open", Json::object()); });
  run.run({.rounds = rounds, .calls = 10, .warmup = 5});
  sqlite3_close(floor_db);
  std::printf("%d rows in the table, %s index rows\n", rows, indexed.c_str());
  bench::print_header();
  bench::print_ratio("insert_row", insert, floor, 3.0);
  bench::print_ratio("is_notebook_open", idle, floor, 0);
  if (program.finish() != 0) fail("the program did not end cleanly");
}

int run(const Options& options) {
  testing::TempDir data;
  testing::TempDir folder;
  if (options.row_edit) {
    bench_row_edit(data.path(), fs::canonical(folder.path()), options.rounds, options.table_rows);
    return 0;
  }
  const fs::path notebook = fs::canonical(folder.path()) / "Bench.quillmark";
  const fs::path db_path = notebook / "notebook.db";
  const Json open_args{{"req", {{"path", notebook.string()}}}};
  {
    Program maker(data.path());
    maker.value("open_or_create_notebook", open_args);
    if (maker.finish() != 0) fail("the program did not end cleanly");
  }
  fs::remove(fs::path(db_path.string() + "-wal"));
  fs::remove(fs::path(db_path.string() + "-shm"));
  fs::copy_file(options.from, db_path, fs::copy_options::overwrite_existing);

  Program program(data.path());
  program.value("open_notebook", open_args);
  const fs::path catalog =
      data.path() / "com.kestrelia.quillmark" / "quillmark" / "notebook-catalog.json";
  if (options.open) {
    bench_open(program, notebook, catalog, fs::canonical(folder.path()), options.rounds * 4);
  }
  if (options.rebuild)
    bench_rebuild(program, db_path, fs::canonical(folder.path()), options.rounds);
  return program.finish() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  return qm::bench::run_main("indexing_bench",
                             [&] { return qm::run(qm::read_options(argc, argv)); });
}
