// Rollback copies and validated snapshots on real notebook databases in
// temporary folders. Free space and the clock are injected; a thin SQLite VFS
// makes the copy's writes fail for the disk-full and I/O-error paths.
#include "svc-file/migrations_rollback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "svc-file/errors/rollback.h"
#include "testing/notebook/health.h"
#include "testing/notebook/layered_vfs.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::set_user_version;
using testing::user_version_of;
using Kind = RollbackCopyOutcome::Kind;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kPlenty = 1ull << 40;

// ---- file helpers ----------------------------------------------------------

void set_mtime(const fs::path& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = ns % 1'000'000'000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

ino_t inode(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::string> rollback_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& n : names_in(dir)) {
    if (n.starts_with("notebook.db.bak-v")) out.push_back(n);
  }
  return out;
}

std::uint64_t live_database_bytes(const fs::path& root) {
  std::error_code ec;
  const auto wal = fs::file_size(root / "notebook.db-wal", ec);
  return fs::file_size(root / "notebook.db") + (ec ? 0 : wal);
}

const svc_error::PreMigrationBackupFailed& backup_failure(const SvcFileError& e) {
  static const svc_error::PreMigrationBackupFailed kNone{"none", "not that error", {}, {}};
  const auto* f = e.get<svc_error::PreMigrationBackupFailed>();
  EXPECT_NE(f, nullptr) << e.debug();
  return f ? *f : kNone;
}

// ---- a VFS whose writes to chosen files fail -----------------------------

// Registered as the default VFS for its lifetime, over the one that was the
// default. Files opened later whose names contain `marker` (journals aside)
// fail every write with `code`, for the first `failing_opens` such opens; so
// each attempt at writing a copy opens the file afresh and can fail or pass.
class FailingWrites {
 public:
  FailingWrites(std::string marker, int code, int failing_opens)
      : marker_(std::move(marker)), code_(code), failing_opens_(failing_opens) {
    real_ = sqlite3_vfs_find(nullptr);
    shim_.vfs = testing::layered_vfs<File>(real_, "qm_failing_writes", &FailingWrites::open);
    shim_.owner = this;
    methods_.xWrite = &write;
    sqlite3_vfs_register(&shim_.vfs, 1);
  }
  ~FailingWrites() {
    sqlite3_vfs_unregister(&shim_.vfs);
    sqlite3_vfs_register(real_, 1);
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

  int matching_opens() const { return matching_opens_; }

 private:
  struct Shim {
    sqlite3_vfs vfs;  // first, so the VFS pointer SQLite passes back is the Shim's
    FailingWrites* owner;
  };
  struct File {
    testing::LayeredFile layered;  // the real file is placed right after this struct
    int code;                      // SQLITE_OK: writes pass
  };

  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* out, int flags,
                  int* out_flags) {
    FailingWrites* self = reinterpret_cast<Shim*>(vfs)->owner;
    const int rc = testing::open_real_file<File>(self->real_, name, out, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    File* f = file(out);
    const std::string_view n = name ? name : "";
    f->code = SQLITE_OK;
    if (n.find(self->marker_) != std::string_view::npos && !n.ends_with("-journal")) {
      if (self->matching_opens_++ < self->failing_opens_) f->code = self->code_;
    }
    out->pMethods = &self->methods_;
    return SQLITE_OK;
  }

  static int write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 offset) {
    if (file(f)->code != SQLITE_OK) return file(f)->code;
    sqlite3_file* real = file(f)->layered.real;
    return real->pMethods->xWrite(real, buf, n, offset);
  }

  std::string marker_;
  int code_;
  int failing_opens_;
  int matching_opens_ = 0;
  sqlite3_vfs* real_ = nullptr;
  Shim shim_{};
  sqlite3_io_methods methods_ = testing::forwarding_io_methods();
};

// ---- a bundle root with its database ---------------------------------------

// A bundle root whose notebook.db was migrated to `version`, with a page, a
// blob and a canvas once the schema has them, so the copies carry rows.
class Bundle : public testing::NotebookDir {
 public:
  explicit Bundle(std::uint32_t version) : NotebookDir(version) {
    if (version >= 18) {
      auto guard = bundle::lock_connection(conn_);
      testing::add_page(guard->db());
      testing::add_blob(guard->db(), testing::hash_of('a'));
      testing::add_canvas(guard->db(), testing::hash_of('a'), 1);
    } else if (version >= 1) {
      testing::exec_sql(conn_,
                        "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, "
                        "updated_at) VALUES ('00000000-0000-7000-8000-000000000001', 'notebook', "
                        "NULL, 'nb', '80', 1, 1)");
    }
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path copy_path(std::uint32_t version) const {
    return root() / migrations::rollback_file_name(version);
  }
  BundleConnection& conn() { return conn_; }
  sqlite::Database& db_under(std::optional<ConnectionGuard>& guard) {
    guard.emplace(testing::lock_for_test(conn_));
    return guard->db();
  }

  SvcResult<RollbackCopyOutcome> ensure(std::uint32_t version) {
    return migrations::ensure_rollback_copy(conn_, root(), "nb-1", version, clock, free_space);
  }

  // Closes the connection (folding the write-ahead log into the file) and
  // opens it again, after `between` has run on the closed file.
  template <class F>
  void reopen_after(F between) {
    conn_ = BundleConnection{};
    between();
    auto conn = bundle::open_connection(root() / "notebook.db");
    ASSERT_TRUE(conn.has_value());
    conn_ = std::move(*conn);
  }

  testing::ManualClock clock{testing::utc(2025, 3, 15, 8, 30)};
  FreeSpaceFn free_space = [](const fs::path&) -> IoResult<std::uint64_t> { return kPlenty; };
};

// ---- taking, reusing and retaking --------------------------------------------

TEST(RollbackCopy, TakesAValidatedCopyAndReportsIt) {
  testing::LogCapture log;
  Bundle b(12);
  testing::write_text(b.root() / "notebook.db.bak-v12.tmp-1-2-3", "left by a crash");
  testing::write_text(b.root() / "notebook.db.bak-v4.tmp-", "left by a crash");

  auto outcome = b.ensure(12);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->kind, Kind::Taken);
  EXPECT_EQ(outcome->basename, "notebook.db.bak-v12");
  EXPECT_EQ(outcome->validated_user_version, 12u);
  EXPECT_EQ(outcome->size_bytes, fs::file_size(b.copy_path(12)));
  EXPECT_EQ(user_version_of(b.copy_path(12)), "12");
  {
    auto copy = sqlite::Database::open(b.copy_path(12), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(testing::query_text(*copy, "SELECT name FROM nodes"), "nb");
  }
  // Leftovers of earlier attempts are swept; nothing temporary stays.
  EXPECT_EQ(rollback_names(b.root()), std::vector<std::string>{"notebook.db.bak-v12"});

  const auto lines = log.lines_with("pre_migration_backup_taken");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO quillmark.bundle_lifecycle: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("fields=notebook_id=nb-1 from_version=12 basename=notebook.db.bak-v12 "
                          "validated_user_version=12 size_bytes=" +
                          std::to_string(outcome->size_bytes)),
            std::string::npos)
      << lines[0];
}

TEST(RollbackCopy, ReusesACopyAtMostOneDayOld) {
  struct Case {
    const char* name;
    nanoseconds age;
    bool reused;
  } cases[] = {
      {"just written", nanoseconds(0), true},
      {"exactly one day", seconds(86400), true},
      {"one tick more", seconds(86400) + nanoseconds(100), false},
      {"one second more", seconds(86401), false},
      {"dated in the future", -seconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Bundle b(12);
    ASSERT_TRUE(b.ensure(12).has_value());
    set_mtime(b.copy_path(12), b.clock.now_utc() - c.age);
    const ino_t before = inode(b.copy_path(12));
    const auto size = fs::file_size(b.copy_path(12));

    auto outcome = b.ensure(12);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->kind, c.reused ? Kind::Reused : Kind::Taken);
    EXPECT_EQ(outcome->basename, "notebook.db.bak-v12");
    EXPECT_EQ(outcome->size_bytes, size);
    EXPECT_EQ(inode(b.copy_path(12)) == before, c.reused);
    EXPECT_EQ(log.lines_with("pre_migration_backup_skipped").size(), c.reused ? 1u : 0u);
  }
}

TEST(RollbackCopy, ReplacesAFreshCopyThatFailsItsChecks) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path&);
  } cases[] = {
      {"stored version differs from the name", [](const fs::path& p) { set_user_version(p, 11); }},
      {"not a database", [](const fs::path& p) { testing::write_text(p, std::string(4096, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b(12);
    ASSERT_TRUE(b.ensure(12).has_value());
    c.spoil(b.copy_path(12));
    set_mtime(b.copy_path(12), b.clock.now_utc());
    auto outcome = b.ensure(12);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->kind, Kind::Taken);
    EXPECT_EQ(user_version_of(b.copy_path(12)), "12");
  }
}

TEST(RollbackCopy, VersionZeroNeedsNoCopy) {
  testing::LogCapture log;
  Bundle b(0);
  auto outcome = b.ensure(0);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, Kind::NotNeeded);
  EXPECT_EQ(rollback_names(b.root()), std::vector<std::string>{});
  EXPECT_EQ(log.lines_with("pre_migration_backup").size(), 0u);
}

TEST(RollbackCopy, ReadOnlyBundleIsRefused) {
  testing::LogCapture log;
  Bundle b(12);
  b.conn().read_only = true;
  auto outcome = b.ensure(12);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is<svc_error::ReadOnlyBundle>());
  const auto lines = log.lines_with("pre_migration_backup_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quillmark.bundle_lifecycle_failed: "), std::string::npos);
  EXPECT_NE(lines[0].find("fields=notebook_id=nb-1 from_version=12 stage=unknown"),
            std::string::npos)
      << lines[0];
}

// ---- failures before and during the copy -------------------------------------

TEST(RollbackCopy, SpaceNeededIsTheSizePlusATenthOrOneMebibyte) {
  constexpr std::uint64_t MiB = 1048576;
  EXPECT_EQ(migrations::rollback_space_required(0), MiB);
  EXPECT_EQ(migrations::rollback_space_required(5 * MiB), 6'291'456u);
  EXPECT_EQ(migrations::rollback_space_required(200 * MiB), 230'686'720u);
  EXPECT_EQ(migrations::rollback_space_required(~0ull), ~0ull);
}

TEST(RollbackCopy, RefusesBeforeWritingWhenFreeSpaceIsShort) {
  struct Case {
    const char* name;
    int filler_mib;  // the margin is 1 MiB below 10 MiB of database, a tenth above
  } cases[] = {{"small database", 0}, {"12 MiB database", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Bundle b(12);
    testing::exec_sql(b.conn(),
                      "CREATE TABLE filler(x BLOB); INSERT INTO filler VALUES (zeroblob(" +
                          std::to_string(c.filler_mib * 1048576) + "))");
    testing::write_text(b.root() / "notebook.db.bak-v12.tmp-1-2-3", "left by a crash");
    const std::uint64_t size = live_database_bytes(b.root());
    const std::uint64_t margin = std::max<std::uint64_t>(size / 10, 1048576);
    ASSERT_EQ(margin > 1048576, c.filler_mib > 0);
    const std::uint64_t required = size + margin;
    const auto before = names_in(b.root());

    b.free_space = [&](const fs::path&) -> IoResult<std::uint64_t> { return required - 1; };
    auto outcome = b.ensure(12);
    ASSERT_FALSE(outcome.has_value());
    const auto& f = backup_failure(outcome.error());
    EXPECT_EQ(f.stage.text, "disk_preflight");
    EXPECT_EQ(outcome.error().display(),
              "pre-migration rollback copy failed (disk_preflight): not enough free space for the "
              "pre-migration rollback copy: " +
                  std::to_string(required) + " bytes required, " + std::to_string(required - 1) +
                  " bytes available. Free up space and open the notebook again.");
    EXPECT_EQ(f.required_bytes, required);
    EXPECT_EQ(f.available_bytes, required - 1);
    EXPECT_EQ(names_in(b.root()), before);
    const auto lines = log.lines_with("pre_migration_backup_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("stage=disk_preflight"), std::string::npos);

    b.free_space = [&](const fs::path&) -> IoResult<std::uint64_t> { return required; };
    outcome = b.ensure(12);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->kind, Kind::Taken);
  }
}

TEST(RollbackCopy, UnreadableFreeSpaceStopsTheCopy) {
  Bundle b(12);
  b.free_space = [](const fs::path&) -> IoResult<std::uint64_t> {
    return std::unexpected(IoError::from_errno(EIO));
  };
  auto outcome = b.ensure(12);
  ASSERT_FALSE(outcome.has_value());
  const auto& f = backup_failure(outcome.error());
  EXPECT_EQ(f.stage.text, "disk_preflight");
  EXPECT_EQ(f.reason, "could not read free space: Input/output error (os error 5)");
  EXPECT_EQ(f.required_bytes, std::nullopt);
  EXPECT_EQ(f.available_bytes, std::nullopt);
}

TEST(RollbackCopy, DamagedLiveDatabaseFailsBeforeAnyFileIsTouched) {
  Bundle b(12);
  testing::IndexPage index;
  {
    std::optional<ConnectionGuard> guard;
    index = testing::add_damageable_index(b.db_under(guard));
  }
  ASSERT_TRUE(b.ensure(12).has_value());  // a fresh copy exists
  testing::write_text(b.root() / "notebook.db.bak-v12.tmp-1-2-3", "left by a crash");
  b.reopen_after([&] { testing::damage_index(b.root() / "notebook.db", index); });
  const auto before = names_in(b.root());
  const ino_t copy = inode(b.copy_path(12));

  auto outcome = b.ensure(12);
  ASSERT_FALSE(outcome.has_value());
  const auto& f = backup_failure(outcome.error());
  EXPECT_EQ(f.stage.text, "source_integrity");
  EXPECT_EQ(f.reason, "the database failed its integrity check (" +
                          testing::damaged_index_first_row(index.page) +
                          "), so no rollback copy was made and the existing rollback copy was "
                          "left untouched");
  EXPECT_EQ(f.required_bytes, std::nullopt);
  EXPECT_EQ(names_in(b.root()), before);
  EXPECT_EQ(inode(b.copy_path(12)), copy);
}

TEST(RollbackCopy, DiskFullDuringTheCopyNamesBothFigures) {
  FailingWrites full(".tmp-", SQLITE_FULL, 1);
  Bundle b(12);
  b.free_space = [](const fs::path&) -> IoResult<std::uint64_t> { return 123'456'789; };
  const std::uint64_t size = live_database_bytes(b.root());
  auto outcome = b.ensure(12);
  ASSERT_FALSE(outcome.has_value());
  const auto& f = backup_failure(outcome.error());
  EXPECT_EQ(f.stage.text, "snapshot");
  // The figure required is the database without the margin.
  EXPECT_EQ(f.reason,
            "not enough free space for the pre-migration rollback copy: " + std::to_string(size) +
                " bytes required, 123456789 bytes available. Free up space and open the "
                "notebook again.");
  EXPECT_EQ(f.required_bytes, size);
  EXPECT_EQ(f.available_bytes, 123'456'789u);
  EXPECT_EQ(full.matching_opens(), 1);
  EXPECT_EQ(rollback_names(b.root()), std::vector<std::string>{});
}

TEST(RollbackCopy, IoErrorsAreRetriedTwice) {
  struct Case {
    int failing_opens;
    bool taken;
  } cases[] = {{2, true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_opens);
    FailingWrites io(".tmp-", SQLITE_IOERR_WRITE, c.failing_opens);
    Bundle b(12);
    auto outcome = b.ensure(12);
    EXPECT_EQ(outcome.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(rollback_names(b.root()), std::vector<std::string>{"notebook.db.bak-v12"});
    } else {
      const auto& f = backup_failure(outcome.error());
      EXPECT_EQ(f.stage.text, "snapshot");
      EXPECT_EQ(f.reason, "could not write the rollback copy: disk I/O error");
      EXPECT_EQ(io.matching_opens(), 3);
      EXPECT_EQ(rollback_names(b.root()), std::vector<std::string>{});
    }
  }
}

TEST(RollbackCopy, FailedPublishLeavesTheCheckedCopyForTheNextSweep) {
  testing::LogCapture log;
  Bundle b(12);
  // A folder holding a file under the final name: the rename cannot replace it.
  fs::create_directory(b.copy_path(12));
  testing::write_text(b.copy_path(12) / "in the way", "x");

  auto outcome = b.ensure(12);
  ASSERT_FALSE(outcome.has_value());
  const auto& f = backup_failure(outcome.error());
  EXPECT_EQ(f.stage.text, "publish");
  EXPECT_EQ(f.reason, "could not publish the rollback copy: Is a directory (os error 21)");
  EXPECT_EQ(f.required_bytes, std::nullopt);
  const auto left = rollback_names(b.root());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "notebook.db.bak-v12");
  EXPECT_TRUE(left[1].starts_with("notebook.db.bak-v12.tmp-")) << left[1];
  const auto lines = log.lines_with("pre_migration_backup_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stage=publish"), std::string::npos) << lines[0];

  // Once the way is clear, the next attempt sweeps the leftover and publishes.
  fs::remove_all(b.copy_path(12));
  outcome = b.ensure(12);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(rollback_names(b.root()), std::vector<std::string>{"notebook.db.bak-v12"});
}

TEST(RollbackCopy, ValidationNamesWhatIsWrongWithTheCopy) {
  testing::TempDir dir;
  {
    auto conn = testing::open_notebook_at(dir.path(), 12);
    auto guard = bundle::lock_connection(conn);
    ASSERT_TRUE(migrations::vacuum_into(guard->db(), dir / "v12.db", 0, 0).has_value());
  }
  testing::write_text(dir / "junk.db", std::string(4096, 'j'));
  {
    auto empty =
        sqlite::Database::open(dir / "empty.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(empty.has_value());
    testing::exec_sql(*empty, "PRAGMA user_version = 12");
  }
  struct Case {
    const char* file;
    std::uint32_t expected_version;
    std::string reason;  // empty: passes
  } cases[] = {
      {"v12.db", 12, ""},
      {"v12.db", 11,
       "the rollback copy is not usable: the database is at schema version 12, expected 11"},
      {"absent.db", 12,
       "the rollback copy could not be verified: the database could not be opened: unable to open "
       "database file"},
      {"junk.db", 12,
       "the rollback copy is not usable: the integrity check could not be run: file is not a "
       "database"},
      {"empty.db", 12, "the rollback copy is not usable: the database contains no tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = migrations::validate_copy(dir / c.file, c.expected_version);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(backup_failure(r.error()).stage.text, "validate");
      EXPECT_EQ(backup_failure(r.error()).reason, c.reason);
    }
  }
}

// ---- keeping two copies --------------------------------------------------------

TEST(RollbackCopy, KeepsTheNewCopyAndTheHighestOther) {
  struct Case {
    const char* name;
    std::vector<std::string> on_disk;
    std::uint32_t from_version;
    std::vector<std::string> left;
  } cases[] = {
      {"older copies",
       {"notebook.db.bak-v12", "notebook.db.bak-v15"},
       16,
       {"notebook.db.bak-v15", "notebook.db.bak-v16"}},
      // The copy just taken is the one a failed migration needs: it stays.
      {"newer copies",
       {"notebook.db.bak-v17", "notebook.db.bak-v16"},
       12,
       {"notebook.db.bak-v12", "notebook.db.bak-v17"}},
      {"a copy named with leading zeros",
       {"notebook.db.bak-v0013", "notebook.db.bak-v9"},
       12,
       {"notebook.db.bak-v0013", "notebook.db.bak-v12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b(c.from_version);
    for (const std::string& n : c.on_disk) testing::write_text(b.root() / n, "old copy");
    auto outcome = b.ensure(c.from_version);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->kind, Kind::Taken);
    EXPECT_EQ(rollback_names(b.root()), c.left);
  }
}

// ---- listing and erasing -------------------------------------------------------

TEST(RollbackFiles, ListsCopiesByTheirNamesHighestFirst) {
  testing::TempDir dir;
  for (const char* n : {"notebook.db.bak-v12", "notebook.db.bak-v007",
                        "notebook.db.bak-v4294967295", "notebook.db.bak-v4294967296",
                        "notebook.db.bak-v", "notebook.db.bak-v+5", "notebook.db.bak-v12.tmp-1-2-3",
                        "notebook.db.bak-v12x", "notebook.db", "notebook.db.bak-repair"}) {
    testing::write_text(dir / n, "12345");
  }
  fs::create_directory(dir / "notebook.db.bak-v3");  // the name alone decides
  fs::create_symlink(dir / "nowhere", dir / "notebook.db.bak-v1");
  set_mtime(dir / "notebook.db.bak-v12",
            std::chrono::system_clock::time_point(seconds(1'700'000'000)));
  set_mtime(dir / "notebook.db.bak-v007", std::chrono::system_clock::time_point(-seconds(5)));

  const auto list = migrations::list_rollback_files(dir.path());
  std::vector<std::uint32_t> versions;
  for (const auto& info : list) versions.push_back(info.version);
  EXPECT_EQ(versions, (std::vector<std::uint32_t>{4294967295u, 12, 7, 3, 1}));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1], (RollbackFileInfo{12, 5, 1'700'000'000u}));
  EXPECT_EQ(list[2], (RollbackFileInfo{7, 5, std::nullopt}));  // before 1970
  EXPECT_EQ(list[4], (RollbackFileInfo{1, 0, std::nullopt}));  // unreadable metadata

  EXPECT_EQ(migrations::list_rollback_files(dir / "absent"), std::vector<RollbackFileInfo>{});
}

TEST(RollbackFiles, ErasesTheFileTheListShowed) {
  testing::TempDir dir;
  testing::write_text(dir / "notebook.db.bak-v12", "12345");
  testing::write_text(dir / "notebook.db.bak-v007", "123");
  testing::write_text(dir / "notebook.db.bak-v9", "1");
  testing::write_text(dir / "notebook.db.bak-v009", "12");

  struct Step {
    std::uint32_t version;
    std::optional<std::uint64_t> freed;  // none: refused as out of date
    const char* gone;
  } steps[] = {
      {12, 5, "notebook.db.bak-v12"},
      {7, 3, "notebook.db.bak-v007"},  // found under the name the list showed
      {9, 1, "notebook.db.bak-v9"},    // the name without zeros first
      {9, 2, "notebook.db.bak-v009"},
      {12, std::nullopt, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.version);
    auto r = migrations::erase_rollback_file(dir.path(), s.version);
    if (s.freed) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *s.freed);
      EXPECT_FALSE(fs::exists(dir / s.gone));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(),
                "the rollback copy for schema v12 could not be erased: it is no longer there; the "
                "list was out of date");
    }
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// ---- validated snapshots -------------------------------------------------------

TEST(ValidatedSnapshot, ReplacesTheTargetOnlyWithACheckedCopy) {
  Bundle b(18);
  const fs::path target = b.root() / "notebook.db.bak-repair";
  testing::write_text(target, "an older copy");
  // What a copy killed midway would have left beside it.
  testing::write_text(b.root() / "notebook.db.bak-repair.tmp-1-2-3", "half a copy");
  std::optional<ConnectionGuard> guard;
  b.db_under(guard);

  auto size = migrations::write_validated_snapshot(*guard, target, 18, b.free_space);
  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, fs::file_size(target));
  EXPECT_EQ(user_version_of(target), "18");
  EXPECT_FALSE(fs::exists(b.root() / "notebook.db.bak-repair.tmp-1-2-3"));
  const auto names_in_before = names_in(b.root());

  // A copy that does not carry the expected version fails; the checked copy
  // made before stays in its place and the failed one is gone.
  const std::uint64_t kept = fs::file_size(target);
  auto wrong = migrations::write_validated_snapshot(*guard, target, 17, b.free_space);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "pre-migration rollback copy failed (validate): the rollback copy is not usable: the "
            "database is at schema version 18, expected 17");
  EXPECT_EQ(fs::file_size(target), kept);
  EXPECT_EQ(user_version_of(target), "18");
  EXPECT_EQ(names_in(b.root()).size(), names_in_before.size());
}

TEST(ValidatedSnapshot, DamagedSourceLeavesTheTargetAlone) {
  Bundle b(18);
  testing::IndexPage index;
  {
    std::optional<ConnectionGuard> guard;
    index = testing::add_damageable_index(b.db_under(guard));
  }
  b.reopen_after([&] { testing::damage_index(b.root() / "notebook.db", index); });
  const fs::path target = b.root() / "snapshot.db";
  testing::write_text(target, "an older copy");
  std::optional<ConnectionGuard> guard;
  b.db_under(guard);
  auto r = migrations::write_validated_snapshot(*guard, target, 18, b.free_space);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(backup_failure(r.error()).stage.text, "source_integrity");
  EXPECT_EQ(testing::read_text(target), "an older copy");
}

TEST(ValidatedSnapshot, DiskFullWithUnreadableFreeSpaceReportsTheLargestFigure) {
  FailingWrites full("snapshot.db", SQLITE_FULL, 1);
  Bundle b(18);
  const std::uint64_t size = live_database_bytes(b.root());
  std::optional<ConnectionGuard> guard;
  b.db_under(guard);
  auto r = migrations::write_validated_snapshot(*guard, b.root() / "snapshot.db", 18,
                                                [](const fs::path&) -> IoResult<std::uint64_t> {
                                                  return std::unexpected(IoError::from_errno(EIO));
                                                });
  ASSERT_FALSE(r.has_value());
  const auto& f = backup_failure(r.error());
  EXPECT_EQ(f.stage.text, "snapshot");
  EXPECT_EQ(f.reason,
            "not enough free space for the pre-migration rollback copy: " + std::to_string(size) +
                " bytes required, 18446744073709551615 bytes available. Free up space "
                "and open the notebook again.");
  EXPECT_EQ(f.available_bytes, 18446744073709551615ull);
}

TEST(ValidatedSnapshot, ABackupsCopyIsNamedForTheBackupAndItsFolder) {
  const auto purpose = migrations::backup_snapshot("/work/folder");
  {
    Bundle b(18);
    std::optional<ConnectionGuard> guard;
    b.db_under(guard);
    auto wrong = migrations::write_validated_snapshot(*guard, b.root() / "snapshot.db", 17,
                                                      b.free_space, purpose);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(),
              "backup snapshot failed (validate): the backup snapshot is not usable: the "
              "database is at schema version 18, expected 17");
  }
  FailingWrites full("snapshot.db", SQLITE_FULL, 1);
  Bundle b(18);
  const std::uint64_t size = live_database_bytes(b.root());
  std::optional<ConnectionGuard> guard;
  b.db_under(guard);
  auto r = migrations::write_validated_snapshot(
      *guard, b.root() / "snapshot.db", 18,
      [](const fs::path&) -> IoResult<std::uint64_t> { return 4096; }, purpose);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "backup snapshot failed (snapshot): not enough free space in /work/folder for the "
            "backup snapshot: " +
                std::to_string(size) +
                " bytes required, 4096 bytes available. Free up space and back up again.");
}

}  // namespace
}  // namespace qm
