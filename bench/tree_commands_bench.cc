// The tree commands through the real program against bare SQLite, side by
// side in one run. The program is `quillmark --headless`, started once and
// called one line at a time (each call awaited, its answer line read
// whole); the bare side runs the same statements on a database with the
// same schema and connection settings. The summary at the end gives
//
//   insert ratio       = insert_node (append) / (BEGIN IMMEDIATE, INSERT, COMMIT)
//   get_children ratio = get_children of 10,000 / SELECT of those rows by position
//
// each of which should stay within 3, and, to tell where the time goes, the
// same work done in this process (the tree store's call and the reply text,
// without the program around it). The inserts are spread over groups so
// that no sibling list nears the key length cap; the listed group is built
// from 5,000 appends and 5,000 prepends, since either alone runs into the
// cap before 10,000.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/uuid.h"
#include "records/reply.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/node_row.h"
#include "svc-file/node_row_codec.h"
#include "svc-file/nodes.h"
#include "svc-file/position_key.h"
#include "testing/notebook/sql.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kGroups = 64;
constexpr int kInsertCalls = 2000;  // per repetition, spread over the groups
constexpr int kHalfOfTheList = 5000;

constexpr std::string_view kInsertSql =
    "INSERT INTO nodes (id, kind, parent_id, name, position, child_count, is_template, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, unixepoch(), unixepoch())";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// One running `quillmark --headless` with its own application data folder.
class Program {
 public:
  explicit Program(const fs::path& data_home)
      : child_({QM_QUILLMARK_PROGRAM, "--headless"}, testing::program_env(data_home),
               {"QUILLMARK_TEST_HOOKS"}) {}

  // Sends one call and waits for its answer line; fails unless it is an
  // answer of success. The line is not read as JSON: only the program's
  // side of the round is measured.
  const std::string& call(std::string_view cmd, const std::string& args_json) {
    const std::string id = std::to_string(++last_id_);
    if (!child_.write_line("{\"id\":" + id + ",\"cmd\":\"" + std::string(cmd) +
                           "\",\"args\":" + args_json + "}")) {
      fail("the program stopped reading");
    }
    auto line = child_.read_line();
    if (!line) fail("no answer to " + std::string(cmd));
    if (!line->starts_with("{\"id\":" + id + ",\"ok\":")) fail(std::string(cmd) + ": " + *line);
    last_ = std::move(*line);
    return last_;
  }
  // The same, with the answer's value read as JSON.
  Json value(std::string_view cmd, const Json& args) {
    return Json::parse(call(cmd, args.dump()))["ok"];
  }

 private:
  testing::ChildProcess child_;
  int last_id_ = 0;
  std::string last_;
};

std::string insert_args(const std::string& parent, const std::string& name, std::string_view type) {
  return Json{
      {"req",
       {{"kind", "page"}, {"parent_id", parent}, {"name", name}, {"position", {{"type", type}}}}}}
      .dump();
}

// The notebook open in the program, with the groups the inserts go to and
// the group of 10,000 children.
struct ProgramSide {
  testing::TempDir data;
  testing::TempDir folder;
  fs::path db;
  Program program{data.path()};
  std::vector<std::string> groups;
  std::string big;
  std::string big_args;
  int inserted = 0;

  ProgramSide() {
    const fs::path trip = fs::canonical(folder.path()) / "Bench.quillmark";
    db = trip / "notebook.db";
    const Json opened =
        program.value("open_or_create_notebook", {{"req", {{"path", trip.string()}}}});
    const std::string root = opened["root_nodes"][0]["id"];
    for (int g = 0; g < kGroups; ++g)
      groups.push_back(add_group(root, "Group " + std::to_string(g)));
    big = add_group(root, "Ten thousand");
    for (int i = 0; i < kHalfOfTheList; ++i) {
      program.call("insert_node", insert_args(big, "Appended " + std::to_string(i), "append"));
      program.call("insert_node", insert_args(big, "Prepended " + std::to_string(i), "prepend"));
    }
    big_args = Json{{"req", {{"parent_id", big}}}}.dump();
  }

  std::string add_group(const std::string& parent, const std::string& name) {
    Json args = Json::parse(insert_args(parent, name, "append"));
    args["req"]["kind"] = "group";
    return program.value("insert_node", args)["id"];
  }
};

// A database of the notebook's schema and connection settings with a root
// and as many groups as the program's notebook: one for the bare inserts,
// one for the store's.
struct NotebookOfGroups {
  testing::NotebookDir notebook;
  std::vector<std::string> groups;
  std::vector<std::string> last_key;  // per group, of the bare inserts

  NotebookOfGroups() : last_key(kGroups) {
    auto guard = testing::lock_for_test(notebook.conn());
    const std::string root = new_uuid_v7();
    run_insert(guard.db(), root, "notebook", std::nullopt, "Bench",
               std::string(position_key::kFirstKey));
    std::string key(position_key::kFirstKey);
    for (int g = 0; g < kGroups; ++g) {
      groups.push_back(new_uuid_v7());
      run_insert(guard.db(), groups.back(), "group", root, "Group " + std::to_string(g), key);
      key = *position_key::after(key);
    }
  }

  static void run_insert(sqlite::Database& db, const std::string& id, std::string_view kind,
                         const std::optional<std::string>& parent, const std::string& name,
                         const std::string& key) {
    auto stmt = db.prepare(kInsertSql);
    if (!stmt) fail(stmt.error().message);
    stmt->bind(1, id).bind(2, kind).bind(3, parent).bind(4, name).bind(5, key);
    if (auto ran = stmt->run(); !ran) fail(ran.error().message);
  }
};

ProgramSide* program_side = nullptr;
NotebookOfGroups* bare_side = nullptr;
NotebookOfGroups* store_side = nullptr;

void insert_node_program(benchmark::State& state) {
  ProgramSide& side = *program_side;
  for (auto _ : state) {
    const int n = side.inserted++;
    side.program.call("insert_node", insert_args(side.groups[static_cast<std::size_t>(n % kGroups)],
                                                 "Page " + std::to_string(n), "append"));
  }
}

// The same row as an append makes, on bare SQLite: ids and keys are made
// before the timed loop.
void insert_node_sqlite(benchmark::State& state) {
  NotebookOfGroups& side = *bare_side;
  struct Row {
    std::string id, parent, name, key;
  };
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < state.max_iterations; ++i) {
    const std::size_t g = static_cast<std::size_t>(i % kGroups);
    std::string& last = side.last_key[g];
    last = last.empty() ? std::string(position_key::kFirstKey) : *position_key::after(last);
    rows.push_back({new_uuid_v7(), side.groups[g], "Page " + std::to_string(i), last});
  }
  auto guard = testing::lock_for_test(side.notebook.conn());
  sqlite::Database& db = guard.db();
  auto stmt = db.prepare(kInsertSql);
  if (!stmt) fail(stmt.error().message);
  std::size_t i = 0;
  for (auto _ : state) {
    const Row& row = rows[i++];
    if (!db.exec("BEGIN IMMEDIATE")) fail("begin");
    stmt->bind(1, row.id).bind(2, "page").bind(3, row.parent).bind(4, row.name).bind(5, row.key);
    if (auto ran = stmt->run(); !ran) fail(ran.error().message);
    stmt->reset();
    if (!db.exec("COMMIT")) fail("commit");
  }
}

// The store's insert and the reply text, in this process.
void insert_node_in_process(benchmark::State& state) {
  NotebookOfGroups& side = *store_side;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::size_t g = static_cast<std::size_t>(n % kGroups);
    auto row = nodes::insert_node(
        side.notebook.conn(),
        NewNode{side.groups[g], NodeKind::page, "Page " + std::to_string(n++), NodePosition{}});
    if (!row) fail(row.error().display());
    benchmark::DoNotOptimize(records::write_reply(*row));
  }
}

void get_children_program(benchmark::State& state) {
  ProgramSide& side = *program_side;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = side.program.call("get_children", side.big_args).size();
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The bare SELECT of the same rows, every column read, on a second
// connection to the program's own notebook file.
void get_children_sqlite(benchmark::State& state) {
  ProgramSide& side = *program_side;
  auto conn = bundle::open_connection(side.db);
  if (!conn) fail(conn.error().display());
  auto guard = testing::lock_for_test(*conn);
  auto stmt = guard.db().prepare(std::string(kSelectNodeColumns) +
                                 " WHERE parent_id = ?1 ORDER BY position ASC");
  if (!stmt) fail(stmt.error().message);
  std::size_t rows = 0;
  for (auto _ : state) {
    stmt->reset();
    stmt->bind(1, side.big);
    rows = 0;
    std::size_t sum = 0;
    for (;;) {
      auto more = stmt->step();
      if (!more) fail(more.error().message);
      if (!*more) break;
      ++rows;
      for (int col : {0, 1, 2, 3, 4, 10}) sum += stmt->text(col).size();
      for (int col : {5, 6, 7, 8, 9}) sum += static_cast<std::size_t>(stmt->int64(col));
    }
    benchmark::DoNotOptimize(sum);
  }
  if (rows != 2 * kHalfOfTheList) fail("the group has " + std::to_string(rows) + " children");
  state.counters["rows"] = static_cast<double>(rows);
}

// The store's listing and the reply text, in this process, on a second
// connection to the program's notebook file.
void get_children_in_process(benchmark::State& state) {
  ProgramSide& side = *program_side;
  auto conn = bundle::open_connection(side.db);
  if (!conn) fail(conn.error().display());
  const std::optional<std::string> parent = side.big;
  for (auto _ : state) {
    auto rows = nodes::list_children(*conn, parent);
    if (!rows) fail(rows.error().display());
    benchmark::DoNotOptimize(records::write_reply(*rows));
  }
}

// Passes every result on to the console and keeps the fastest real time of
// each benchmark (in microseconds) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      const double us = run.GetAdjustedRealTime();
      auto [it, fresh] = best_.emplace(std::move(name), us);
      if (!fresh) it->second = std::min(it->second, us);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    const auto get = [this](const std::string& name) {
      auto it = best_.find(name);
      return it == best_.end() ? -1.0 : it->second;
    };
    std::printf("\n%-14s %12s %12s %12s %8s %12s\n", "command", "program us", "in-proc us",
                "sqlite us", "ratio", "in-proc ratio");
    for (const char* cmd : {"insert_node", "get_children"}) {
      const double program = get(std::string(cmd) + "/program");
      const double in_process = get(std::string(cmd) + "/in_process");
      const double bare = get(std::string(cmd) + "/sqlite");
      if (program < 0 || in_process < 0 || bare <= 0) continue;
      std::printf("%-14s %12.1f %12.1f %12.1f %8.2f %12.2f\n", cmd, program, in_process, bare,
                  program / bare, in_process / bare);
    }
    std::printf(
        "ratio = through `quillmark --headless` / bare SQLite (the goal is at most 3);\n"
        "in-proc = the store's call and the reply text in this process\n");
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qm::ProgramSide program_side;
  qm::NotebookOfGroups bare_side;
  qm::NotebookOfGroups store_side;
  qm::program_side = &program_side;
  qm::bare_side = &bare_side;
  qm::store_side = &store_side;

  const auto timed = [](const char* name, void (*run)(benchmark::State&), int iterations) {
    benchmark::RegisterBenchmark(name, run)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Iterations(iterations)
        ->Repetitions(5);
  };
  timed("insert_node/program", qm::insert_node_program, qm::kInsertCalls);
  timed("insert_node/in_process", qm::insert_node_in_process, qm::kInsertCalls);
  timed("insert_node/sqlite", qm::insert_node_sqlite, qm::kInsertCalls);
  timed("get_children/program", qm::get_children_program, 50);
  timed("get_children/in_process", qm::get_children_in_process, 50);
  timed("get_children/sqlite", qm::get_children_sqlite, 50);

  qm::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
