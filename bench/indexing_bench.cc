// The search index's whole-notebook work through the real program, each
// beside its floor, alternating round after round in one run
// (bench/alternate.h), on a notebook kept earlier by
// `qm_search_query_bench --keep=FILE` (fully indexed; its size is its
// --pages):
//
//   qm_indexing_bench --from=FILE [--rounds=5] [--rebuild] [--open]
//
// rebuild: `rebuild_search_index`, beside the same index rows inserted into
//   a copy of the index tables without the full-text triggers, then one
//   full-text 'rebuild' of both tables, in one transaction (goal 1.5).
// open: `open_notebook` of the fully indexed notebook (the program running,
//   the notebook open: the open closes it and opens it again), beside the
//   database opened from the sqlite3 C API with the program's pragmas and
//   the statements the open must run: the schema version, the roots, whether
//   the index has a row, the sources counted up to the maintenance
//   threshold, and the first pages past the catalog's page limit with their
//   canvases (goal 2).
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alternate.h"
#include "testing/notebook/sql.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Options {
  std::string from;
  int rounds = 5;
  bool rebuild = false;
  bool open = false;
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
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (options.from.empty()) fail("--from=FILE is needed");
  if (!options.rebuild && !options.open) options.rebuild = options.open = true;
  return options;
}

// The program under `--headless`, one call at a time.
class Program {
 public:
  explicit Program(const fs::path& data_home)
      : child_({QM_QUILLMARK_PROGRAM, "--headless"}, testing::program_env(data_home),
               {"QUILLMARK_TEST_HOOKS"}) {}

  void call(std::string_view cmd, const Json& args, int limit_ms = 1'800'000) {
    const std::string id = std::to_string(++last_id_);
    const Json line{{"id", last_id_}, {"cmd", cmd}, {"args", args}};
    if (!child_.write_line(line.dump())) fail("the program stopped reading");
    auto answer = child_.read_line(limit_ms);
    if (!answer) fail("no answer to " + std::string(cmd));
    if (!answer->starts_with("{\"id\":" + id + ",\"ok\":")) {
      fail(std::string(cmd) + ": " + answer->substr(0, 300));
    }
  }
  int finish() { return child_.wait(); }

 private:
  testing::ChildProcess child_;
  int last_id_ = 0;
};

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
  exec(db, "CREATE TABLE rows AS SELECT source_kind, source_id, scope, field, text "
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
      sqlite3_bind_text(insert, col + 1, reinterpret_cast<const char*>(sqlite3_column_text(read, col)),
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
  const auto sides = bench::alternate(
      rounds, [&] { program.call("rebuild_search_index", Json{{"req", Json::object()}}); },
      [&] { rebuild_floor(floor_db); });
  sqlite3_close(floor_db);
  bench::print_alternated("rebuild_search_index", sides, 1.5);
}

// ---- open ----

// One floor call: what the open must read, from the C API.
void open_floor(const fs::path& notebook_db) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(notebook_db.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    fail("cannot open the notebook");
  }
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON; "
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

void bench_open(Program& program, const fs::path& notebook, int rounds) {
  const Json args{{"req", {{"path", notebook.string()}}}};
  const auto sides = bench::alternate(
      rounds, [&] { program.call("open_notebook", args); },
      [&] { open_floor(notebook / "notebook.db"); });
  bench::print_alternated("open_notebook", sides, 2.0);
}

int run(const Options& options) {
  testing::TempDir data;
  testing::TempDir folder;
  const fs::path notebook = fs::canonical(folder.path()) / "Bench.quillmark";
  const fs::path db_path = notebook / "notebook.db";
  const Json open_args{{"req", {{"path", notebook.string()}}}};
  {
    Program maker(data.path());
    maker.call("open_or_create_notebook", open_args);
    if (maker.finish() != 0) fail("the program did not end cleanly");
  }
  fs::remove(fs::path(db_path.string() + "-wal"));
  fs::remove(fs::path(db_path.string() + "-shm"));
  fs::copy_file(options.from, db_path, fs::copy_options::overwrite_existing);

  Program program(data.path());
  program.call("open_notebook", open_args);
  if (options.open) bench_open(program, notebook, options.rounds * 4);
  if (options.rebuild) bench_rebuild(program, db_path, fs::canonical(folder.path()), options.rounds);
  return program.finish() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  try {
    return qm::run(qm::read_options(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "indexing_bench: %s\n", e.what());
    return 1;
  }
}
