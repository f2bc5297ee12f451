/*
 * Runs the staleness functions against real notebook databases and hand-made generation lists,
 * with the current time passed in as a constant so that each age comes out exact. The database
 * tests share a pattern: open a fresh notebook, take its connection guard, write rows with chosen
 * times, then ask for the assessment or the oldest change. Statement traces, begun after the rows
 * are written, show which SQL the answer needed. The tests of the newest backup and of the age in
 * days need no database.
 */
#include "backup/engine/staleness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "testing/notebook/sql.h"
#include "testing/notebook/statement_trace.h"

namespace qm::staleness::staleness_test {
namespace {

using testing::exec_sql;
using testing::exec_with;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

// Must equal the id that stamp_changes formats for index 0, since the pages name it as their
// parent and the set-back finds the root by it.
constexpr std::string_view kRoot = "00000000-0000-7000-8000-000000000001";

// Pages under a root node, each stamped with one `updated_at` (the root
// with the first); no rows at all for an empty list.
void stamp_changes(sqlite::Database& db, const std::vector<std::int64_t>& times) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Index 0 becomes the notebook node without a parent, so it has to be inserted before the
    // pages that refer to it. The position is built from the index, which keeps siblings distinct.
    exec_with(db,
              "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) "
              "VALUES (printf('00000000-0000-7000-8000-%012d', ?1 + 1), "
              "iif(?1 = 0, 'notebook', 'page'), iif(?1 = 0, NULL, ?2), 'n', "
              "printf('p%08d', ?1), 1, ?3)",
              static_cast<std::int64_t>(i), kRoot, times[i]);
  }
  // Adding children touched the root (with the time of day, too): set back.
  if (!times.empty()) {
    // IS NOT skips the write when the root still carries its first time, as with a single entry,
    // where no child was added.
    exec_with(db, "UPDATE nodes SET updated_at = ?1 WHERE id = ?2 AND updated_at IS NOT ?1",
              times[0], kRoot);
  }
}

// Puts every field on one line, so one comparison covers the whole answer and a mismatch shows all
// of it. An absent value reads "null", which keeps it apart from 0.
std::string text_of(const BackupStaleness& s) {
  auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("null"); };
  return std::string(word_of(s.state)) + " last=" + opt(s.last_backup_at) +
         " days=" + opt(s.oldest_unbacked_change_days) + " cache=" + (s.from_cache ? "1" : "0") +
         " signal=" + (s.signal ? "1" : "0") + " threshold=" + std::to_string(s.threshold_days);
}

TEST(Staleness, AssessesAgainstTheInjectedTime) {
  using enum StalenessState;
  using Days = std::optional<std::uint32_t>;
  using Time = std::optional<std::int64_t>;
  struct Case {
    const char* name;
    bool destination_known;
    Time last_backup_at;
    std::vector<std::int64_t> changes;
    BackupStaleness expected;
  };
  // The two cases around the threshold differ by one second: 6 * 86400 + 86399 = 604799 s divides
  // down to 6 days and no signal, while 604800 s gives 7 and signals. With a backup 30 days ago,
  // the change of 40 days ago is filtered out and the minimum of the rest is 20 days old. The last
  // case gives 1799999000 / 86400 = 20833 whole days.
  const std::vector<Case> cases = {
      {"no destination, even with a time",
       false,
       kNow - 100,
       {kNow - 50},
       {NoDestination, std::nullopt, std::nullopt, true, false, 7}},
      {"last backup after now",
       true,
       kNow + 1,
       {kNow - 50},
       {ClockUnusable, double(kNow + 1), std::nullopt, true, true, 7}},
      {"a change at the backup time is not newer",
       true,
       kNow - 100,
       {kNow - 200, kNow - 100},
       {UpToDate, double(kNow - 100), std::nullopt, true, false, 7}},
      {"6 days and 86399 s",
       true,
       kNow - 8 * kDay,
       {kNow - (6 * kDay + 86'399)},
       {Stale, double(kNow - 8 * kDay), Days(6), true, false, 7}},
      {"exactly 7 days",
       true,
       kNow - 8 * kDay,
       {kNow - 7 * kDay},
       {Stale, double(kNow - 8 * kDay), Days(7), true, true, 7}},
      {"the oldest newer change counts",
       true,
       kNow - 30 * kDay,
       {kNow - 40 * kDay, kNow - 10 * kDay, kNow - 20 * kDay},
       {Stale, double(kNow - 30 * kDay), Days(20), true, true, 7}},
      {"a change after now",
       true,
       kNow - 10,
       {kNow + 500},
       {Stale, double(kNow - 10), Days(0), true, false, 7}},
      {"a backup at now is not after it",
       true,
       kNow,
       {kNow + 1},
       {Stale, double(kNow), Days(0), true, false, 7}},
      {"never backed up, nothing changed",
       true,
       std::nullopt,
       {},
       {NeverBackedUp, std::nullopt, std::nullopt, true, false, 7}},
      {"never backed up, however old",
       true,
       std::nullopt,
       {1000, kNow - 10},
       {NeverBackedUp, std::nullopt, Days((kNow - 1000) / kDay), true, true, 7}},
  };
  for (const Case& c : cases) {
    // A new notebook for each case, since rows left by an earlier one would change the minimum.
    testing::NotebookDir nb;
    auto guard = testing::lock_for_test(nb.conn());
    stamp_changes(guard.db(), c.changes);
    // Begun after the rows are stamped, so that the inserts do not count against the cases that
    // expect no statement.
    testing::StatementTrace trace(guard.db());
    auto assessed = assess(guard, c.destination_known, c.last_backup_at, true, kNow);
    ASSERT_TRUE(assessed.has_value()) << c.name << ": " << assessed.error().display();
    EXPECT_EQ(text_of(*assessed), text_of(c.expected)) << c.name;
    // Both states are decided before the database is queried, though a change is stored in each of
    // these cases.
    if (c.expected.state == NoDestination || c.expected.state == ClockUnusable) {
      EXPECT_TRUE(trace.statements().empty()) << c.name;
    }
  }
}

// The table above passes true throughout; this covers false, and pins the literal text, including
// the six decimals std::to_string gives a double.
TEST(Staleness, FromCacheIsPassedThrough) {
  testing::NotebookDir nb;
  auto guard = testing::lock_for_test(nb.conn());
  auto assessed = assess(guard, true, kNow - 5, false, kNow);
  ASSERT_TRUE(assessed.has_value());
  EXPECT_EQ(text_of(*assessed),
            "up_to_date last=1799999995.000000 days=null cache=0 signal=0 "
            "threshold=7");
}

TEST(Staleness, OddNamesAreMeasuredAndSearchTablesNeverQueried) {
  testing::NotebookDir nb;
  auto guard = testing::lock_for_test(nb.conn());
  sqlite::Database& db = guard.db();
  stamp_changes(db, {500});
  // The values are chosen so that a wrong table would win: 5 in the search table and 1 in plain
  // are both below the expected 42. The first table's name contains a double quote, which has to
  // be doubled inside a quoted identifier.
  exec_sql(db,
           "CREATE TABLE \"a\"\"b\"(updated_at INTEGER); INSERT INTO \"a\"\"b\" VALUES (42);"
           "CREATE TABLE search_index_extra(updated_at INTEGER);"
           "INSERT INTO search_index_extra VALUES (5);"
           "CREATE TABLE plain(modified INTEGER); INSERT INTO plain VALUES (1);");
  testing::StatementTrace trace(db);
  auto oldest = oldest_change_since(guard, std::nullopt);
  ASSERT_TRUE(oldest.has_value()) << oldest.error().display();
  EXPECT_EQ(*oldest, std::optional<std::int64_t>(42));
  // The prefix is tested before the columns are read, so not even a table_info statement names a
  // search table. The table plain does get that statement, but no SELECT, as it lacks the column.
  for (const std::string& sql : trace.texts()) {
    EXPECT_EQ(sql.find("search_index"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("FROM \"plain\""), std::string::npos) << sql;
  }
  EXPECT_EQ(trace.starting_with("SELECT MIN(updated_at) FROM \"a\"\"b\"").size(), 1u);

  // The bound is exclusive: a backup at 42 drops the row stamped 42, and the next oldest is 500.
  auto after = oldest_change_since(guard, 42);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, std::optional<std::int64_t>(500));
}

TEST(Staleness, OneFailingTableFailsTheWholeAnswer) {
  testing::NotebookDir nb;
  auto guard = testing::lock_for_test(nb.conn());
  // Tables are measured in name order, so nodes has already yielded 500 when x fails; the error
  // must still replace that partial result.
  stamp_changes(guard.db(), {500});
  // A full-text table whose content store is gone: its column list still
  // reads, the minimum cannot.
  exec_sql(guard.db(),
           "CREATE VIRTUAL TABLE x USING fts5(updated_at); INSERT INTO x VALUES ('7');"
           "DROP TABLE x_content");
  auto oldest = oldest_change_since(guard, std::nullopt);
  ASSERT_FALSE(oldest.has_value());
  EXPECT_EQ(
      oldest.error().debug(),
      SvcFileError(svc_error::Sqlite{"staleness: min(x): no such table: main.x_content"}).debug());
  // With a known destination and no backup time, assess reaches the query and hands its error on
  // unchanged.
  auto assessed = assess(guard, true, std::nullopt, false, kNow);
  ASSERT_FALSE(assessed.has_value());
  EXPECT_EQ(assessed.error().display(),
            "sqlite error: staleness: min(x): no such table: main.x_content");
}

// Fills only the id, notebook and time; newest_backup_of reads just the last two, so an absent id
// makes no difference to it.
destination::ListedGeneration generation(std::optional<std::string> id, std::string notebook_id,
                                         std::int64_t created_at) {
  destination::ListedGeneration g;
  g.generation_id = std::move(id);
  g.manifest.notebook_id = std::move(notebook_id);
  g.manifest.created_at = created_at;
  return g;
}

TEST(Staleness, NewestBackupIsThisNotebooksNewestGeneration) {
  const std::string mine = "0190a1b2-0000-7000-8000-000000000001";
  const std::string other = "0190a1b2-0000-7000-8000-000000000002";
  const std::vector<destination::ListedGeneration> generations = {
      generation(std::nullopt, mine, 300),  // the legacy generation counts like any other
      generation("0190a1b2-0000-7000-8000-0000000000a1", mine, 500),
      generation("0190a1b2-0000-7000-8000-0000000000a2", other, 900),
      generation("0190a1b2-0000-7000-8000-0000000000a3", mine, 400),
      // Identity is byte for byte: no case folding or trimming.
      generation("0190a1b2-0000-7000-8000-0000000000a4", " " + mine, 950),
      generation("0190a1b2-0000-7000-8000-0000000000a5", "0190A1B2-0000-7000-8000-000000000001",
                 960),
  };
  // The times run 300, 500, 400 for this notebook, so neither the first nor the last match is the
  // answer. The near-miss ids carry 950 and 960, which would win if they matched.
  EXPECT_EQ(newest_backup_of(generations, mine), std::optional<std::int64_t>(500));
  EXPECT_EQ(newest_backup_of(generations, other), std::optional<std::int64_t>(900));
  EXPECT_EQ(newest_backup_of(std::span(generations).first(1), mine),
            std::optional<std::int64_t>(300));
  EXPECT_EQ(newest_backup_of(generations, "0190a1b2-0000-7000-8000-000000000003"), std::nullopt);
  EXPECT_EQ(newest_backup_of({}, mine), std::nullopt);
}

TEST(Staleness, AgeInDaysSaturates) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now;
    std::int64_t change;
    std::uint32_t days;
  };
  // One second short of a day is 0 days. The two extreme pairs overflow the subtraction and are
  // told apart by the sign of the change. 4294967296 days fits in 64 bits but is one above the
  // 32-bit limit, so it is clamped; one second less than 4294967295 days rounds down to
  // 4294967294.
  for (const Case c :
       {Case{kNow, kNow, 0}, Case{kNow, kNow - kDay + 1, 0}, Case{kNow, kNow - kDay, 1},
        Case{kNow, kNow + kDay, 0}, Case{kMax, kMin, 4'294'967'295}, Case{kMin, kMax, 0},
        Case{kDay * 4'294'967'296, 0, 4'294'967'295},
        Case{kDay * 4'294'967'295 - 1, 0, 4'294'967'294}}) {
    EXPECT_EQ(age_in_days(c.now, c.change), c.days) << c.now << " - " << c.change;
  }
}

}  // namespace
}  // namespace qm::staleness::staleness_test
