/*
 * Exercises the SQLite layer against real connections, most of them in memory and two tests on
 * files in a temporary directory. The checks look at answers and at the connection itself: walking
 * its prepared statements with sqlite3_next_stmt shows what is kept, how often it ran and whether
 * it is still in progress. Small helpers open databases, read rows and count statements, so that a
 * test body states a sequence of borrows, binds or transactions and what must remain after it. The
 * last test differs: it shuts SQLite down and configures it anew for the whole process, so no
 * connection may be open when one of its cases starts.
 */
#include "svc-file/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "testing/test_support.h"

namespace qm {
namespace {

using Row = std::pair<std::int64_t, std::optional<std::string>>;

// Serves as `read` for `first_row` and `cached_first_row`. The text is copied into a std::string
// because the statement is finalised or reset before the caller sees the row.
Row read_row(const sqlite::Statement& s) { return {s.int64(0), s.optional_text(1)}; }

TEST(Sqlite, FirstRowBindsInOrderAndAnswersNothingWithoutARow) {
  auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, NULL);"));
  // ?2 stands before ?1 in the text, so the values must land by number and not by place. `IS` is
  // needed for the NULL row: `b = NULL` is never true in SQL, while `b IS NULL` matches.
  constexpr std::string_view kSql = "SELECT a, b FROM t WHERE b IS ?2 AND a = ?1";

  auto x = db->first_row(kSql, read_row, 1, "x");
  ASSERT_TRUE(x.has_value()) << x.error().message;
  EXPECT_EQ(*x, Row(1, "x"));

  // An empty optional goes through `bind_null`, so ?2 is NULL and the row (2, NULL) matches.
  auto null = db->first_row(kSql, read_row, 2, std::optional<std::string>());
  ASSERT_TRUE(null.has_value()) << null.error().message;
  EXPECT_EQ(*null, Row(2, std::nullopt));

  // No row is a success holding an empty optional: the outer expected has a value, the inner
  // optional has none.
  auto none = db->first_row(kSql, read_row, 1, "y");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // This fails while preparing, before any step, so `read_row` is not called.
  auto unprepared = db->first_row("SELECT nope FROM t", read_row);
  ASSERT_FALSE(unprepared.has_value());
  EXPECT_EQ(unprepared.error().message, "no such column: nope");

  // The SQL prepares well and fails when stepped: the positive counterpart of INT64_MIN is one
  // more than the largest 64-bit integer. The error therefore comes by way of `step`, unlike the
  // one above.
  auto failed = db->first_row("SELECT abs(?1)", read_row, std::int64_t{INT64_MIN});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "integer overflow");
}

// SQLite reads a NULL as the integer 0, so a sum over no rows would also come back as 0 here.
std::int64_t read_count(const sqlite::Statement& s) { return s.int64(0); }

// The statements a connection holds prepared, by their text, each with how
// many times it has run. Those run through `exec` or `first_row` are gone
// once they return: what is left is what the connection keeps.
struct Held {
  sqlite3_stmt* stmt;
  int runs;
  // Compares the address and the run count together: a statement prepared anew at a reused address
  // would still give itself away by a count that started over.
  bool operator==(const Held&) const = default;
  // Found by GoogleTest when a comparison fails, so the message shows addresses and run counts
  // instead of raw bytes.
  friend void PrintTo(const Held& held, std::ostream* out) {
    *out << "{" << static_cast<const void*>(held.stmt) << ", runs " << held.runs << "}";
  }
};
// The pointers still belong to the connection; the map merely observes them. Two statements with
// the same text would share one entry, so this suits texts that are prepared once.
std::map<std::string, Held> held_statements(const sqlite::Database& db) {
  std::map<std::string, Held> held;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.get(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(db.get(), s)) {
    // The last argument 0 leaves the counter as it is. Passing 1 would clear it, and the totals
    // over several rounds could not be compared.
    held[sqlite3_sql(s)] = {s, sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0)};
  }
  return held;
}

// The statements around a transaction are prepared once and run again:
// each round must begin, commit, roll back and nest as the first did (a
// savepoint's rollback undoing its own part only, the outer rollback all),
// through the same statements as the first round, each run once more for
// each time it was used.
TEST(SqliteTransaction, KeptStatementsBeginCommitRollBackAndNestEveryTime) {
  auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t(a);"));
  // The number is written into the SQL and run through `exec`, so no insert statement remains to
  // show up in `held_statements`.
  const auto insert = [&](int a) {
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (" + std::to_string(a) + ")"));
  };
  std::map<std::string, Held> first;
  for (int round = 0; round < 3; ++round) {
    {
      // Nothing is open yet, so this is a real BEGIN IMMEDIATE; the two begins inside it become
      // savepoints, whichever kind they ask for.
      auto kept = sqlite::Transaction::begin_immediate(*db);
      ASSERT_TRUE(kept.has_value()) << kept.error().message;
      insert(1);
      {
        // Goes out of scope without `commit`, so 100 is undone while the 1 inserted before it
        // stays.
        auto undone = sqlite::Transaction::begin_deferred(*db);
        ASSERT_TRUE(undone.has_value()) << undone.error().message;
        insert(100);
      }
      {
        auto released = sqlite::Transaction::begin_immediate(*db);
        ASSERT_TRUE(released.has_value()) << released.error().message;
        insert(10);
        // Releases the savepoint into `kept`; the 10 lasts because `kept` commits afterwards.
        ASSERT_TRUE(released->commit());
      }
      ASSERT_TRUE(kept->commit());
    }
    {
      // An outermost transaction that is dropped, which is what uses the plain ROLLBACK and loses
      // 1000.
      auto dropped = sqlite::Transaction::begin_deferred(*db);
      ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
      insert(1000);
    }
    EXPECT_FALSE(db->in_transaction());
    auto sum = db->first_row("SELECT sum(a) FROM t", read_count);
    ASSERT_TRUE(sum.has_value()) << sum.error().message;
    // Each round keeps 1 + 10, so the sums are 11, 22 and 33. A surviving 100 or 1000 would show
    // at once.
    EXPECT_EQ(**sum, 11 * (round + 1)) << "round " << round;

    const std::map<std::string, Held> held = held_statements(*db);
    if (round == 0) first = held;
    // Expects the address seen in the first round and a total that grows with the rounds:
    // SAVEPOINT, used twice a round, stands at 2, 4 and 6. A text absent from the first round gets
    // a null address, so the comparison fails.
    const auto uses = [&](const char* sql, int each_round) {
      const auto at = first.find(sql);
      return std::pair(
          sql, Held{at == first.end() ? nullptr : at->second.stmt, each_round * (round + 1)});
    };
    // SAVEPOINT counts two because 100 and 10 each open one; RELEASE counts one, for 10 alone. The
    // whole map is compared, so a further statement left on the connection fails the test too.
    const std::map<std::string, Held> expected = {
        uses("BEGIN IMMEDIATE", 1), uses("BEGIN DEFERRED", 1),      uses("COMMIT", 1),
        uses("ROLLBACK", 1),        uses("SAVEPOINT qm_nested", 2), uses("RELEASE qm_nested", 1),
    };
    EXPECT_EQ(held, expected) << "round " << round;
  }
}

// A COMMIT that waits for a reader (SQLITE_BUSY) stops halfway, to be
// tried again if stepped again. The kept statement is reset, so the
// connection is left with no statement in progress: the transaction rolls
// back, and what runs only when no other statement does (VACUUM) runs.
TEST(SqliteTransaction, ACommitRefusedAsBusyLeavesNoKeptStatementInProgress) {
  // Two connections must share one database, which takes a file, as each ":memory:" connection has
  // its own. The directory is declared first and so outlives both connections.
  testing::TempDir dir;
  const auto open = [&] {
    return sqlite::Database::open(dir / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  };
  auto writer = open();
  auto reader = open();
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  ASSERT_TRUE(writer->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);"));
  // Answers -1 on failure, which no real count can equal, so a failed query fails the comparison.
  const auto count = [](sqlite::Database& db) {
    auto n = db.first_row("SELECT count(*) FROM t", read_count);
    return n && *n ? **n : -1;
  };
  {
    // A deferred BEGIN takes no lock by itself. The count below does, and the open transaction
    // holds that lock until the block ends.
    auto reading = sqlite::Transaction::begin_deferred(*reader);
    ASSERT_TRUE(reading.has_value()) << reading.error().message;
    ASSERT_EQ(count(*reader), 1);  // the reader's lock is taken
    // With a rollback journal a writer may begin and insert beside a reader, but the commit needs
    // the file to itself. The conflict therefore appears at `commit` and not before.
    auto writing = sqlite::Transaction::begin_immediate(*writer);
    ASSERT_TRUE(writing.has_value()) << writing.error().message;
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (2)"));
    const auto committed = writing->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().code, SQLITE_BUSY);
  }
  EXPECT_FALSE(writer->in_transaction());
  for (const auto& [sql, held] : held_statements(*writer)) {
    // sqlite3_stmt_busy is true for a statement that was stepped and neither ran to its end nor
    // was reset, the state a refused COMMIT would otherwise stay in.
    EXPECT_FALSE(sqlite3_stmt_busy(held.stmt)) << sql;
  }
  const auto vacuum = writer->exec("VACUUM");
  EXPECT_TRUE(vacuum.has_value()) << vacuum.error().message;
  // The row 2 went with the refused commit, leaving the row 1.
  EXPECT_EQ(count(*writer), 1);
  {
    // Goes through begin and commit again on the same connection, to show that the refused COMMIT
    // can be used once more.
    auto again = sqlite::Transaction::begin_immediate(*writer);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(again->commit());
  }
  // Rows 1 and 3, read through the other connection, so the second commit really reached the file.
  EXPECT_EQ(count(*reader), 2);
}

// A fresh database with one table of one column, whose texts and blobs may
// be at most 16 bytes long.
sqlite::Database small_limit_database() {
  auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  EXPECT_TRUE(db->exec("CREATE TABLE t(a);"));
  // Set after the table is made: the limit covers whole rows as well as values, and the schema row
  // that CREATE TABLE writes is longer than 16 bytes.
  sqlite3_limit(db->get(), SQLITE_LIMIT_LENGTH, 16);
  return std::move(*db);
}

// One way to bind wrongly to `INSERT INTO t VALUES (?1)`, with the code and message that the next
// `step` must answer. `what` labels the case in a failure.
struct BindCase {
  const char* what;
  std::function<void(sqlite::Statement&)> bind;
  int code;
  const char* message;
};

TEST(Sqlite, FailedBindIsTheStatementsErrorAndNothingRuns) {
  sqlite::Database db = small_limit_database();
  // One byte over the limit of 16.
  const std::string too_long(17, 'x');
  // In the first case index 1 binds well and index 2 does not exist. In the last, the long text at
  // index 1 fails as too big, and index 3, out of range, must not replace that error.
  const BindCase cases[] = {
      {"index past the last parameter", [](sqlite::Statement& s) { s.bind(1, 7).bind(2, 8); },
       SQLITE_RANGE, "column index out of range"},
      {"index zero", [](sqlite::Statement& s) { s.bind_null(0); }, SQLITE_RANGE,
       "column index out of range"},
      {"text over the length limit", [&](sqlite::Statement& s) { s.bind(1, too_long); },
       SQLITE_TOOBIG, "string or blob too big"},
      {"the first failure is the one answered",
       [&](sqlite::Statement& s) { s.bind(1, too_long).bind(3, 1); }, SQLITE_TOOBIG,
       "string or blob too big"},
  };
  for (const BindCase& c : cases) {
    auto stmt = db.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    c.bind(*stmt);
    auto ran = stmt->step();
    ASSERT_FALSE(ran.has_value()) << c.what;
    EXPECT_EQ(ran.error().code, c.code) << c.what;
    EXPECT_EQ(ran.error().message, c.message) << c.what;
    // Answering the error does not use it up: it stays until `reset`, so stepping again cannot
    // slip the insert through.
    EXPECT_FALSE(stmt->run().has_value()) << c.what << ": a second step refuses as well";
  }

  // Two values for one parameter: `first_row` binds the second to ?2, which does not exist, and
  // its step reports that instead of ignoring the surplus value.
  auto extra = db.first_row("SELECT ?1", read_count, 1, 2);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().code, SQLITE_RANGE);

  // count(*) includes rows whose value is NULL, so an insert that ran with its parameter unbound
  // would be counted here.
  auto rows = db.first_row("SELECT count(*) FROM t", read_count);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(*rows, std::optional<std::int64_t>(0));
}

TEST(Sqlite, ResetForgetsAFailedBind) {
  sqlite::Database db = small_limit_database();
  auto stmt = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
  ASSERT_FALSE(stmt->bind(1, std::string(17, 'x')).run().has_value());

  // Drops the kept error; without this the next `run` would answer the old failure even though the
  // new bind succeeds.
  stmt->reset();
  auto ran = stmt->bind(1, "fits").run();
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  auto rows = db.first_row("SELECT count(*) FROM t WHERE a = 'fits'", read_count);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(*rows, std::optional<std::int64_t>(1));
}

// A fresh database with one table of one column.
sqlite::Database table_database() {
  auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  EXPECT_TRUE(db->exec("CREATE TABLE t(a);"));
  return std::move(*db);
}

// The statements prepared on the connection and not finalised.
int live_statements(const sqlite::Database& db) {
  // Counts statements one by one, so two with the same text count as two, which `held_statements`
  // would merge.
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.get(), nullptr); s;
       s = sqlite3_next_stmt(db.get(), s)) {
    ++n;
  }
  return n;
}

TEST(SqliteStatementCache, ReusesOneStatementPerTextAndHandsItBackClean) {
  sqlite::Database db = table_database();
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1), (2)"));
  // No row holds NULL, so an unbound ?1 counts 0 rows, whereas a 1 left over from an earlier
  // borrow would count 1.
  constexpr std::string_view kSql = "SELECT count(*) FROM t WHERE a IS ?1";
  {
    auto first = db.cached(kSql);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    (*first)->bind(1, 1);  // left bound, never stepped
  }
  EXPECT_EQ(live_statements(db), 1);
  {
    auto again = db.cached(kSql);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(live_statements(db), 1) << "the kept statement is reused";
    ASSERT_EQ((*again)->step(), true);
    EXPECT_EQ((*again)->int64(0), 0) << "the binding of the last borrow was cleared";
  }
  {
    auto outer = db.cached("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(outer.has_value()) << outer.error().message;
    ASSERT_EQ((*outer)->step(), true);
    EXPECT_EQ((*outer)->int64(0), 1);
    auto inner = db.cached("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(inner.has_value()) << inner.error().message;
    // The three are the kept count(*) statement, `outer` and `inner`. `outer` is in the middle of
    // its rows, so sharing it would disturb its position.
    EXPECT_EQ(live_statements(db), 3) << "a text borrowed twice at once gets two statements";
    ASSERT_EQ((*inner)->step(), true);
    EXPECT_EQ((*inner)->int64(0), 1);
  }
  {
    auto stepped = db.cached("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(stepped.has_value());
    ASSERT_EQ((*stepped)->step(), true);
    // Both earlier borrows ended after their first row. A statement that was not reset would go on
    // to 2.
    EXPECT_EQ((*stepped)->int64(0), 1) << "a statement given back mid-rows starts over";
  }

  auto bad = db.cached("SELECT nope FROM t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "no such column: nope");
}

TEST(SqliteStatementCache, KeepsTheLastUsedAndOutlivesNoConnection) {
  sqlite::Database db = table_database();
  const auto sql = [](std::size_t i) { return "SELECT " + std::to_string(i); };
  // Runs to kStatementCacheSize inclusive, 17 texts for 16 places, so one has to go. Each borrow
  // is a temporary that ends with its line, before the next text is asked for.
  for (std::size_t i = 0; i <= sqlite::kStatementCacheSize; ++i) {
    ASSERT_TRUE(db.cached(sql(i)).has_value());
  }
  EXPECT_EQ(live_statements(db), static_cast<int>(sqlite::kStatementCacheSize));
  // The first text was dropped as the oldest, the second is still kept.
  ASSERT_TRUE(db.cached(sql(1)).has_value());
  EXPECT_EQ(live_statements(db), static_cast<int>(sqlite::kStatementCacheSize));
  // Text 0 is prepared again and a kept one makes room for it, so the count stays at 16.
  ASSERT_TRUE(db.cached(sql(0)).has_value());
  EXPECT_EQ(live_statements(db), static_cast<int>(sqlite::kStatementCacheSize));

  // A borrow that outlasts its connection is finalised, not given back.
  auto borrowed = db.cached(sql(0));
  ASSERT_TRUE(borrowed.has_value());
  // The move carries the shared cache along, and `borrowed` holds just a weak pointer to it.
  // Locals are destroyed in reverse order, so `borrowed` ends after the close and finds its cache
  // gone.
  sqlite::Database moved = std::move(db);
  moved.close();
}

TEST(SqliteStatementCache, CachedFirstRowAnswersAsFirstRowAndLeavesNoReadOpen) {
  sqlite::Database db = table_database();
  ASSERT_TRUE(db.exec("CREATE TABLE u(a, b); INSERT INTO u VALUES (1, 'x'), (2, NULL);"));
  constexpr std::string_view kSql = "SELECT a, b FROM u WHERE b IS ?2 AND a = ?1";
  // A row with text, a row with NULL and no row at all, so both paths are compared on each
  // outcome.
  const std::pair<std::int64_t, std::optional<std::string>> asked[] = {
      {1, "x"}, {2, std::nullopt}, {1, "y"}};
  for (const auto& [a, b] : asked) {
    auto plain = db.first_row(kSql, read_row, a, b);
    auto cached = db.cached_first_row(kSql, read_row, a, b);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    ASSERT_TRUE(cached.has_value()) << cached.error().message;
    EXPECT_EQ(*cached, *plain) << a;
    // Given back reset: no statement is left mid-rows holding a read open.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.get(), nullptr); s;
         s = sqlite3_next_stmt(db.get(), s)) {
      EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
    }
  }
  // The plain `first_row` calls finalise theirs on return, so the one left is the cached one.
  EXPECT_EQ(live_statements(db), 1) << "one statement kept for the text, used each time";

  auto unprepared = db.cached_first_row("SELECT nope FROM u", read_row);
  ASSERT_FALSE(unprepared.has_value());
  EXPECT_EQ(unprepared.error().message, "no such column: nope");
}

TEST(Sqlite, CheckedTextRefusesWhatIsNotText) {
  auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  // The aliases give each column a name for the error message to quote; the columns cover SQLite's
  // five storage types.
  auto stmt = db->prepare("SELECT 'x' AS t, NULL AS n, 7 AS i, 2.5 AS r, x'00' AS b");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ(stmt->checked_text(0), "x");
  const std::pair<int, const char*> refused[] = {
      {1, "Invalid column type Null at index: 1, name: n"},
      {2, "Invalid column type Integer at index: 2, name: i"},
      {3, "Invalid column type Real at index: 3, name: r"},
      {4, "Invalid column type Blob at index: 4, name: b"},
  };
  for (const auto& [col, message] : refused) {
    const auto text = stmt->checked_text(col);
    ASSERT_FALSE(text.has_value()) << col;
    EXPECT_EQ(text.error().code, SQLITE_MISMATCH);
    EXPECT_EQ(text.error().message, message);
  }
  // The refusals left the row in place and the value unconverted.
  EXPECT_EQ(stmt->real(3), 2.5);
}

// The default file system, counting the statement journals it opens.
std::atomic<int> subjournal_opens{0};
// SQLite keeps the pointer it is given at registration, so this needs to live as long as the
// process uses it.
sqlite3_vfs counting_vfs;

// Forwards to the default file system and not to the one passed in, whose xOpen is this function.
// That works because the counting one is registered without becoming the default; otherwise the
// lookup would return it and the call would recurse.
int open_counted(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  if (flags & SQLITE_OPEN_SUBJOURNAL) ++subjournal_opens;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  return real->xOpen(real, name, file, flags, out);
}

void register_counting_vfs() {
  // The copy keeps the default's file size and other methods, so a file opened by the real xOpen
  // fits the space SQLite sets aside for it.
  counting_vfs = *sqlite3_vfs_find(nullptr);
  counting_vfs.zName = "qm-counting";
  counting_vfs.xOpen = open_counted;
  ASSERT_EQ(sqlite3_vfs_register(&counting_vfs, 0), SQLITE_OK);
}

void run(sqlite::Database& db, std::string_view sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

// A savepoint inside a transaction rewrites rows which were there before it:
// some twenty pages, as the release of the full-text tables' savepoint writes,
// or a document of 8 MiB, whose journal must move to a file whole.
TEST(SqliteProcess, AStatementJournalStaysInMemoryUpToItsSizeAndThenMovesToAFile) {
  struct Case {
    const char* name;
    bool tuned;
    int rows;
    int row_bytes;
    bool spills;
  };
  // With 4096-byte pages, two rows of 2000 bytes fit a page, so 40 rows take about 20 pages, some
  // 82,000 bytes: over 65,536 and under the tuned 131,071. The single row of 8,388,608 bytes is
  // far over both.
  const Case cases[] = {
      {"SQLite's default, twenty pages", false, 40, 2000, true},
      {"tuned, twenty pages", true, 40, 2000, false},
      {"tuned, eight mebibytes", true, 1, 8 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);  // settings are taken only before the start
    if (c.tuned) {
      sqlite::tune_process();
    } else {
      // Given outright, so this case does not depend on what was configured earlier in the
      // process.
      ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 64 * 1024), SQLITE_OK);
    }
    // Comes after the settings because looking up a file system starts SQLite, and from then on
    // they are refused.
    register_counting_vfs();
    testing::TempDir dir;
    // SQLITE_OPEN_URI makes SQLite read the vfs parameter, which routes this connection's files
    // through the counter.
    auto db = sqlite::Database::open("file:" + (dir / "t.db").string() + "?vfs=qm-counting",
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    run(*db, "PRAGMA journal_mode = WAL");
    run(*db, "CREATE TABLE t(x BLOB)");
    // The recursion yields 1 up to `rows`, one blob for each; with `rows` 1 the starting row is
    // all there is.
    run(*db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(c.rows) + ") INSERT INTO t SELECT randomblob(" +
                 std::to_string(c.row_bytes) + ") FROM n");
    // Cleared after the setup, so that just the transaction below is counted.
    subjournal_opens = 0;
    run(*db, "BEGIN IMMEDIATE");
    run(*db, "SAVEPOINT index_write");
    // The new blobs are as long as the old, so the existing pages are rewritten, and their former
    // contents must be journaled in case the savepoint is rolled back.
    run(*db, "UPDATE t SET x = zeroblob(length(x))");
    run(*db, "RELEASE index_write");
    run(*db, "COMMIT");
    const int opened = subjournal_opens;
    // Whether a file was opened is what matters, not how many.
    EXPECT_EQ(opened > 0, c.spills) << opened << " statement journal files";
  }
}

}  // namespace
}  // namespace qm
