#include "svc-file/connection.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/test_support.h"

namespace qm {
namespace {

std::string pragma_text(sqlite::Database& db, const char* name) {
  auto stmt = db.prepare(std::string("PRAGMA ") + name);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->step().value());
  return std::string(stmt->text(0));
}

TEST(Connection, AppliesItsSettings) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_FALSE(conn->read_only);
  auto guard = bundle::lock_connection(*conn);
  ASSERT_TRUE(guard.has_value());
  auto& db = guard->db();
  EXPECT_EQ(pragma_text(db, "journal_mode"), "wal");
  EXPECT_EQ(pragma_text(db, "foreign_keys"), "1");
  EXPECT_EQ(pragma_text(db, "recursive_triggers"), "1");
  EXPECT_EQ(pragma_text(db, "synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma_text(db, "busy_timeout"), "5000");
}

TEST(Connection, OpenFailsWithSqliteTextForAMissingFolder) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "absent" / "notebook.db");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().display(), "sqlite error: unable to open database file");
}

TEST(Connection, UserVersionIsReadAndRangeChecked) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  auto guard = bundle::lock_connection(*conn);
  ASSERT_TRUE(guard.has_value());
  struct Case {
    const char* set;
    std::optional<std::uint32_t> value;
    const char* error;
  } cases[] = {
      {"PRAGMA user_version = 0", 0, nullptr},
      {"PRAGMA user_version = 18", 18, nullptr},
      {"PRAGMA user_version = -1", std::nullopt, "sqlite error: user_version -1 out of range for u32"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(guard->db().exec(c.set).has_value());
    auto v = bundle::read_user_version(guard->db());
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << c.set;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v.has_value()) << c.set;
      EXPECT_EQ(v.error().display(), c.error);
    }
  }
}

TEST(Connection, AHolderThatFailsMidwayPoisonsTheMutex) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  try {
    auto guard = bundle::lock_connection(*conn);
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("fault while holding the connection");
  } catch (const std::runtime_error&) {
  }
  const BundleConnection copy = *conn;  // copies share the one mutex
  for (int i = 0; i < 2; ++i) {
    auto again = bundle::lock_connection(copy);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(),
              "sqlite error: connection mutex poisoned: poisoned lock: another task failed inside");
  }
}

TEST(Connection, ExplicitPoisonAlsoSticks) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  bundle::lock_connection(*conn)->poison();
  EXPECT_FALSE(bundle::lock_connection(*conn).has_value());
}

TEST(Connection, VacuumRefusesReadOnlyWithoutWaitingForTheMutex) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  auto held = bundle::lock_connection(*conn);  // would deadlock if vacuum waited
  BundleConnection ro = *conn;
  ro.read_only = true;
  auto r = bundle::vacuum(ro);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "notebook bundle is open in read-only mode (forward-compat drift)");
}

TEST(Connection, VacuumRuns) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(bundle::vacuum(*conn).has_value());
}

}  // namespace
}  // namespace qm
