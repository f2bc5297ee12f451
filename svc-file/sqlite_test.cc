#include "svc-file/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qm {
namespace {

using Row = std::pair<std::int64_t, std::optional<std::string>>;

Row read_row(const sqlite::Statement& s) { return {s.int64(0), s.optional_text(1)}; }

TEST(Sqlite, FirstRowBindsInOrderAndAnswersNothingWithoutARow) {
  auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, NULL);"));
  constexpr std::string_view kSql = "SELECT a, b FROM t WHERE b IS ?2 AND a = ?1";

  auto x = db->first_row(kSql, read_row, 1, "x");
  ASSERT_TRUE(x.has_value()) << x.error().message;
  EXPECT_EQ(*x, Row(1, "x"));

  auto null = db->first_row(kSql, read_row, 2, std::optional<std::string>());
  ASSERT_TRUE(null.has_value()) << null.error().message;
  EXPECT_EQ(*null, Row(2, std::nullopt));

  auto none = db->first_row(kSql, read_row, 1, "y");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  auto unprepared = db->first_row("SELECT nope FROM t", read_row);
  ASSERT_FALSE(unprepared.has_value());
  EXPECT_EQ(unprepared.error().message, "no such column: nope");

  auto failed = db->first_row("SELECT abs(?1)", read_row, std::int64_t{INT64_MIN});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "integer overflow");
}

}  // namespace
}  // namespace qm
