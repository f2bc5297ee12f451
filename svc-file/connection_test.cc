#include "svc-file/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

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
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
  };

  LockFaultVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = kName;
    vfs_.szOsFile = static_cast<int>(sizeof(File));
    vfs_.pNext = nullptr;
    vfs_.xOpen = &open_file;
    methods_ = sqlite3_io_methods{
        2,
        [](sqlite3_file* f) {
          File* file = as_file(f);
          const int rc = file->real->pMethods->xClose(file->real);
          sqlite3_free(file->real);
          return rc;
        },
        [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
          return real(f)->pMethods->xRead(real(f), buf, n, off);
        },
        [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
          return real(f)->pMethods->xWrite(real(f), buf, n, off);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
          return real(f)->pMethods->xTruncate(real(f), size);
        },
        [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) {
          return real(f)->pMethods->xFileSize(real(f), size);
        },
        [](sqlite3_file* f, int level) {
          LockFaultVfs& vfs = instance();
          if (as_file(f)->main_db && vfs.failures_ > 0) {
            --vfs.failures_;
            ++vfs.injected_;
            return vfs.code_;
          }
          return real(f)->pMethods->xLock(real(f), level);
        },
        [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); },
        [](sqlite3_file* f, int* out) {
          return real(f)->pMethods->xCheckReservedLock(real(f), out);
        },
        [](sqlite3_file* f, int op, void* arg) {
          return real(f)->pMethods->xFileControl(real(f), op, arg);
        },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
          return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
          return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
        },
        [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); },
        nullptr,
        nullptr,
    };
    sqlite3_vfs_register(&vfs_, 0);
  }

  static File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return as_file(f)->real; }

  static int open_file(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    LockFaultVfs& vfs = instance();
    File* file = as_file(f);
    file->base.pMethods = nullptr;
    file->real = static_cast<sqlite3_file*>(sqlite3_malloc(vfs.real_->szOsFile));
    if (file->real == nullptr) return SQLITE_NOMEM;
    std::memset(file->real, 0, static_cast<std::size_t>(vfs.real_->szOsFile));
    const int rc = vfs.real_->xOpen(vfs.real_, name, file->real, flags, out);
    if (rc != SQLITE_OK) {
      if (file->real->pMethods != nullptr) file->real->pMethods->xClose(file->real);
      sqlite3_free(file->real);
      return rc;
    }
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    file->base.pMethods = &vfs.methods_;
    return SQLITE_OK;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  int failures_ = 0;
  int code_ = SQLITE_OK;
  int injected_ = 0;
};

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
    EXPECT_EQ(pragma_text(guard->db(), "journal_mode"), "wal");
    EXPECT_EQ(pragma_text(guard->db(), "foreign_keys"), "1");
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
