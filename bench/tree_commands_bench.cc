// The tree commands through the real program against bare SQLite, and a
// call that does nothing against a bare pipe round trip, alternating in one
// run (bench/alternating.h: every call timed, median and p95 of all calls).
// The program is `quillmark --headless`, started once and called one line
// at a time (each call awaited, its answer line read whole); the bare side
// runs the same statements on a database of the same schema and connection
// settings. The comparisons and their goals (at the median; the p95 ratio
// at most 3):
//
//   insert_node (append)     / the node row and its index row, each in a
//                              transaction of its own            <= 2
//   get_children of 10,000   / the SELECT of those rows, every
//                              column read                       <= 2
//   is_notebook_open         / the same line through a bare pipe
//                              echo (qm_pipe_echo)      at most 25 us above
//
// (an echo costs a few microseconds, so a ratio would say little there); and, to
// tell where the time goes, the same work done in this process (the tree
// store's call with the index row the command adds in its transaction, and
// the reply text) against the same floor. The in-process side works as the
// program does, so that the program's time above it is what the program
// adds around the call: on the
// program's own notebook file (its groups, through a connection of its own,
// taken in turn with the program's), with the audit trail installed and
// writing its day file. The inserts are spread over groups so that no
// sibling list nears the key length cap; the listed group is built from
// 5,000 appends and 5,000 prepends, since either alone runs into the cap
// before 10,000.
//
//   qm_tree_commands_bench [--rounds=N]   (20 by default)
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "api-host/search_sync.h"
#include "bench/alternating.h"
#include "bench/bench_main.h"
#include "bench/headless_program.h"
#include "platform/uuid.h"
#include "records/reply.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/node_row.h"
#include "svc-file/node_row_codec.h"
#include "svc-file/nodes.h"
#include "svc-file/position_key.h"
#include "svc-file/sqlite.h"
#include "testing/notebook/sql.h"
#include "testing/process/program.h"
#include "testing/test_support.h"
#include "toolkit/audit_sink.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kGroups = 64;
constexpr int kHalfOfTheList = 5000;

constexpr std::string_view kInsertSql =
    "INSERT INTO nodes (id, kind, parent_id, name, position, child_count, is_template, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, unixepoch(), unixepoch())";
constexpr std::string_view kIndexSql =
    "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
    "VALUES ('node', ?1, ?2, 'name', ?3)";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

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
  bench::HeadlessProgram program{data.path()};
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

  void insert_one() {
    const int n = inserted++;
    program.call("insert_node", insert_args(groups[static_cast<std::size_t>(n % kGroups)],
                                            "Page " + std::to_string(n), "append"));
  }
};

BundleConnection open_connection(const fs::path& db) {
  auto conn = bundle::open_connection(db);
  if (!conn) fail(conn.error().display());
  return std::move(*conn);
}

void must(sqlite::Result<void> done) {
  if (!done) fail(done.error().message);
}

// A database of the notebook's schema and connection settings with a root
// and as many groups as the program's notebook.
struct NotebookOfGroups {
  testing::NotebookDir notebook;
  std::string root;
  std::vector<std::string> groups;
  std::vector<std::string> last_key;  // per group, of the bare inserts
  std::int64_t inserted = 0;

  NotebookOfGroups() : root(new_uuid_v7()), last_key(kGroups) {
    auto guard = testing::lock_for_test(notebook.conn());
    auto stmt = guard.db().prepare(kInsertSql);
    if (!stmt) fail(stmt.error().message);
    const auto add = [&](const std::string& id, std::string_view kind,
                         const std::optional<std::string>& parent, const std::string& name,
                         const std::string& key) {
      stmt->bind(1, id).bind(2, kind).bind(3, parent).bind(4, name).bind(5, key);
      if (auto ran = stmt->run(); !ran) fail(ran.error().message);
      stmt->reset();
    };
    add(root, "notebook", std::nullopt, "Bench", std::string(position_key::kFirstKey));
    std::string key(position_key::kFirstKey);
    for (int g = 0; g < kGroups; ++g) {
      groups.push_back(new_uuid_v7());
      add(groups.back(), "group", root, "Group " + std::to_string(g), key);
      key = *position_key::after(key);
    }
  }
};

// The same rows as an append writes, on bare SQLite: the node row in one
// transaction, its index row in another. Ids and keys are made beforehand,
// so that only the statements are timed.
struct BareInserts {
  struct Row {
    std::string id, parent, name, key;
  };
  NotebookOfGroups side;
  ConnectionGuard guard = testing::lock_for_test(side.notebook.conn());
  sqlite::Statement node = prepare(kInsertSql);
  sqlite::Statement index = prepare(kIndexSql);
  std::vector<Row> rows;
  std::size_t next = 0;

  explicit BareInserts(std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) {
      const std::size_t g = i % kGroups;
      std::string& last = side.last_key[g];
      last = last.empty() ? std::string(position_key::kFirstKey) : *position_key::after(last);
      rows.push_back({new_uuid_v7(), side.groups[g], "Page " + std::to_string(i), last});
    }
  }

  sqlite::Statement prepare(std::string_view sql) {
    auto stmt = guard.db().prepare(sql);
    if (!stmt) fail(stmt.error().message);
    return std::move(*stmt);
  }

  void insert_one() {
    if (next == rows.size()) fail("more bare inserts than rows made for them");
    const Row& row = rows[next++];
    sqlite::Database& db = guard.db();
    must(db.exec("BEGIN IMMEDIATE"));
    node.bind(1, row.id).bind(2, "page").bind(3, row.parent).bind(4, row.name).bind(5, row.key);
    if (auto ran = node.run(); !ran) fail(ran.error().message);
    node.reset();
    must(db.exec("COMMIT"));
    must(db.exec("BEGIN IMMEDIATE"));
    index.bind(1, row.id).bind(2, side.root).bind(3, row.name);
    if (auto ran = index.run(); !ran) fail(ran.error().message);
    index.reset();
    must(db.exec("COMMIT"));
  }
};

// The bare SELECT of a group's children, every column read, on a connection
// of its own to the program's notebook file.
struct BareListing {
  BundleConnection conn;
  ConnectionGuard guard;
  sqlite::Statement stmt;
  std::string parent;

  BareListing(const fs::path& db, std::string parent_id)
      : conn(open_connection(db)),
        guard(testing::lock_for_test(conn)),
        stmt(prepare()),
        parent(std::move(parent_id)) {}

  sqlite::Statement prepare() {
    auto stmt = guard.db().prepare(std::string(kSelectNodeColumns) +
                                   " WHERE parent_id = ?1 ORDER BY position ASC");
    if (!stmt) fail(stmt.error().message);
    return std::move(*stmt);
  }

  void list() {
    stmt.reset();
    stmt.bind(1, parent);
    std::size_t rows = 0;
    std::size_t sum = 0;
    for (;;) {
      auto more = stmt.step();
      if (!more) fail(more.error().message);
      if (!*more) break;
      ++rows;
      for (int col : {0, 1, 2, 3, 4, 10}) sum += stmt.text(col).size();
      for (int col : {5, 6, 7, 8, 9}) sum += static_cast<std::size_t>(stmt.int64(col));
    }
    if (rows != 2 * kHalfOfTheList || sum == 0) {
      fail("the group has " + std::to_string(rows) + " children");
    }
  }
};

// The bare pipe round trip: one line to qm_pipe_echo and the same line back.
class PipeEcho {
 public:
  PipeEcho() : child_({QM_PIPE_ECHO_PROGRAM}, {}) {}
  void round_trip(const std::string& line) {
    if (!child_.write_line(line)) fail("the echo stopped reading");
    auto back = child_.read_line();
    if (!back || *back != line) fail("the echo answered another line");
  }

 private:
  testing::ChildProcess child_;
};

int run(int argc, char** argv) {
  const int rounds = bench::rounds_option(argc, argv, 20);
  constexpr int kInsertsPerRound = 50;
  constexpr int kInsertWarmup = 20;
  ProgramSide program;
  BareInserts bare(static_cast<std::size_t>(rounds * kInsertsPerRound + kInsertWarmup));
  BareListing listing(program.db, program.big);
  const BundleConnection store = open_connection(program.db);
  std::int64_t store_inserted = 0;
  testing::TempDir trail;
  if (!audit_sink::install(trail.path())) fail("the audit trail could not be installed");
  PipeEcho echo;
  const std::optional<std::string> big = program.big;

  bench::Alternation inserts;
  const auto& insert_program = inserts.side("insert_node", [&] { program.insert_one(); });
  const auto& insert_floor = inserts.side("node row + index row", [&] { bare.insert_one(); });
  const auto& insert_store = inserts.side("in process", [&] {
    const std::int64_t n = store_inserted++;
    auto row = nodes::insert_node(
        store,
        NewNode{program.groups[static_cast<std::size_t>(n % kGroups)], NodeKind::page,
                "In process " + std::to_string(n), NodePosition{}},
        [](sqlite::Database& db, const NodeRow& added) {
          search_sync::index_node(db, added.id, added.name);
        });
    if (!row) fail(row.error().display());
    (void)records::write_reply(*row);
  });
  inserts.run({.rounds = rounds, .calls = kInsertsPerRound, .warmup = kInsertWarmup});

  bench::Alternation listings;
  const auto& list_program = listings.side(
      "get_children", [&] { program.program.call("get_children", program.big_args); });
  const auto& list_floor = listings.side("its SELECT", [&] { listing.list(); });
  const auto& list_store = listings.side("in process", [&] {
    auto reply = nodes::list_children_reply(store, big);
    if (!reply) fail(reply.error().display());
  });
  listings.run({.rounds = rounds, .calls = 3, .warmup = 3});

  const std::string empty_line = R"({"id":1,"cmd":"is_notebook_open","args":{}})";
  bench::Alternation empties;
  const auto& empty_program =
      empties.side("is_notebook_open", [&] { program.program.call("is_notebook_open", "{}"); });
  const auto& empty_floor = empties.side("pipe echo", [&] { echo.round_trip(empty_line); });
  empties.run({.rounds = rounds, .calls = 50, .warmup = 50});

  std::printf("\n");
  bench::print_header();
  bench::print_ratio("insert_node (append)", insert_program, insert_floor, 2.0);
  bench::print_ratio("  the store's insert + index row, in process", insert_store, insert_floor, 0);
  bench::print_ratio("get_children of 10,000", list_program, list_floor, 2.0);
  bench::print_ratio("  the store's listing, in process", list_store, list_floor, 0);
  bench::print_ratio("is_notebook_open", empty_program, empty_floor, 0);
  const double above = empty_program.p50() - empty_floor.p50();
  std::printf("is_notebook_open above the echo at the median: %s (<= 25 us: %s)\n",
              bench::format_micros(above).c_str(), above <= 25.0 ? "met" : "NOT met");
  std::printf(
      "program: `quillmark --headless`; in process: the store's call (an insert with its index\n"
      "row, in one transaction) and the reply text\n");
  return program.program.finish() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  qm::sqlite::tune_process();  // as the program does: the in-process side runs its code
  return qm::bench::run_main("tree_commands_bench", [&] { return qm::run(argc, argv); });
}
