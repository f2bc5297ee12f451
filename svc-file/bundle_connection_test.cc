#include "svc-file/bundle_connection.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/notebook/layered_vfs.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm {
namespace {

// An SQLite VFS over the default one whose main database file refuses its
// next `failures` lock requests with `code`, the way a flaky disk or a
// network share refuses them, and counts the refusals it made.
// Chosen per connection with the URI parameter "vfs=qm_lock_faults".
class LockFaultVfs {
 public:
  static constexpr const char* kName = "qm_lock_faults";

  static LockFaultVfs& instance() {
    static LockFaultVfs vfs;
    return vfs;
  }

  void arm(int failures, int code) {
    failures_ = failures;
    code_ = code;
    injected_ = 0;
  }
  int injected() const { return injected_; }

  // The URI that opens `path` through this VFS.
  static std::string uri(const std::filesystem::path& path) {
    return "file:" + path.string() + "?vfs=" + kName;
  }

 private:
  struct File {
    testing::LayeredFile layered;  // the real file is placed right after this struct
    bool main_db;
  };

  LockFaultVfs() {
    vfs_ = testing::layered_vfs<File>(real_, kName, &open_file);
    methods_.xLock = [](sqlite3_file* f, int level) {
      LockFaultVfs& vfs = instance();
      if (reinterpret_cast<File*>(f)->main_db && vfs.failures_ > 0) {
        --vfs.failures_;
        ++vfs.injected_;
        return vfs.code_;
      }
      sqlite3_file* real = reinterpret_cast<File*>(f)->layered.real;
      return real->pMethods->xLock(real, level);
    };
    sqlite3_vfs_register(&vfs_, 0);
  }

  static int open_file(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    LockFaultVfs& vfs = instance();
    const int rc = testing::open_real_file<File>(vfs.real_, name, f, flags, out);
    if (rc != SQLITE_OK) return rc;
    reinterpret_cast<File*>(f)->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->pMethods = &vfs.methods_;
    return SQLITE_OK;
  }

  sqlite3_vfs* real_ = sqlite3_vfs_find(nullptr);
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_ = testing::forwarding_io_methods();
  int failures_ = 0;
  int code_ = SQLITE_OK;
  int injected_ = 0;
};

TEST(Connection, AppliesItsSettings) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_FALSE(conn->read_only);
  auto guard = bundle::lock_connection(*conn);
  ASSERT_TRUE(guard.has_value());
  auto& db = guard->db();
  EXPECT_EQ(testing::query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::query_text(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(testing::query_text(db, "PRAGMA recursive_triggers"), "1");
  EXPECT_EQ(testing::query_text(db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(testing::query_text(db, "PRAGMA busy_timeout"), "5000");
}

// Switching to WAL is the first statement that touches the file, and each
// attempt fails at its first lock request while refusals are armed; so the
// refusals used up count the failed attempts.
TEST(Connection, WalSwitchIsRetriedOnIoErrorsOnly) {
  struct Case {
    const char* name;
    int armed;
    int code;
    int failed_attempts;
    const char* error;  // nullptr: the connection opens
  } cases[] = {
      {"two I/O errors, then success", 2, SQLITE_IOERR_LOCK, 2, nullptr},
      {"no fourth attempt after three I/O errors", 4, SQLITE_IOERR_LOCK, 3,
       "sqlite error: pragma journal_mode: disk I/O error"},
      {"any other error is not retried", 2, SQLITE_PERM, 1,
       "sqlite error: pragma journal_mode: access permission denied"},
  };
  LockFaultVfs& vfs = LockFaultVfs::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    vfs.arm(c.armed, c.code);
    auto conn = bundle::open_connection(LockFaultVfs::uri(dir / "notebook.db"));
    EXPECT_EQ(vfs.injected(), c.failed_attempts);
    vfs.arm(0, SQLITE_OK);
    if (c.error) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    auto guard = bundle::lock_connection(*conn);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(testing::query_text(guard->db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(testing::query_text(guard->db(), "PRAGMA foreign_keys"), "1");
  }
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
      {"PRAGMA user_version = -1", std::nullopt,
       "sqlite error: user_version -1 out of range for u32"},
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
  EXPECT_EQ(r.error().display(),
            "notebook bundle is open in read-only mode (forward-compat drift)");
}

TEST(Connection, VacuumRuns) {
  testing::TempDir dir;
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(bundle::vacuum(*conn).has_value());
}

}  // namespace
}  // namespace qm
