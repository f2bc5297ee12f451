// Opening and creating notebook bundles on real folders and databases in
// temporary folders. Faults are real too: a second holder of the lock (in
// this process, or flock(1) in another), databases at other schema versions,
// a free-space reader that reports a full disk, and an SQLite authorizer that
// refuses one table of the migrations.
#include "svc-file/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "svc-file/blob_store.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/notebook.h"
#include "svc-file/migrations.h"
#include "testing/lock_holder.h"
#include "testing/notebook/health.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/test_support.h"

namespace qm::bundle_test {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::set_user_version;
using testing::user_version_of;

// Both readers answer a number of free bytes: 1 shifted by 40 is 1,099,511,627,776, ample for
// these small databases, while 0 makes the disk check before a rollback copy fail.
constexpr std::uint64_t kPlenty = 1ull << 40;
const FreeSpaceFn kRoomy = [](const fs::path&) -> IoResult<std::uint64_t> { return kPlenty; };
const FreeSpaceFn kFull = [](const fs::path&) -> IoResult<std::uint64_t> { return 0; };

// ---- events ----------------------------------------------------------------

// The events of the bundle, its lock and its lifecycle audit, each without
// its time stamp and line feed: "INFO target: fields".
std::vector<std::string> bundle_events(const testing::LogCapture& capture) {
  // The filter keeps exact targets only. Tests compare whole event lists, so one line from the
  // migrations or the blob store slipping through would break them.
  static constexpr std::string_view kTargets[] = {
      "quillmark_svc_file::bundle", "quillmark_svc_file::lock", "quillmark.bundle_lifecycle",
      "quillmark.bundle_lifecycle_failed"};
  std::vector<std::string> out;
  for (std::string line : capture.lines()) {
    // The first blank ends the time stamp, and the next step drops any padding before the level. A
    // line "T  INFO a::b: x=1" becomes "  INFO a::b: x=1" and then "INFO a::b: x=1".
    line = line.substr(line.find(' '));
    line = line.substr(line.find_first_not_of(' '));
    if (line.ends_with('\n')) line.pop_back();
    const std::size_t start = line.find(' ') + 1;
    // The target runs from after the level to the first colon followed by a blank. The colons
    // inside "quillmark_svc_file::lock" have no blank after them, so they do not end it.
    const std::string target = line.substr(start, line.find(": ") - start);
    if (std::ranges::find(kTargets, target) != std::end(kTargets)) out.push_back(line);
  }
  return out;
}

std::string lock_acquired(std::string_view basename = "Notes.quillmark") {
  return "INFO quillmark_svc_file::lock: event=\"notebook_lock_acquired\" basename=\"" +
         std::string(basename) + "\"";
}
// An empty id gives notebook_id=None, the form of a release that comes before the manifest was
// accepted. The fixed held_ms=0 fits because the tests comparing this text open bundles with a
// ManualClock that they never advance.
std::string lock_released(const std::string& id, std::string_view basename = "Notes.quillmark") {
  return "INFO quillmark_svc_file::lock: event=\"notebook_lock_released\" basename=\"" +
         std::string(basename) +
         "\" notebook_id=" + (id.empty() ? "None" : "Some(\"" + id + "\")") + " held_ms=0";
}
std::string notebook_open(std::string_view outcome, const std::string& id,
                          std::string_view basename = "Notes.quillmark") {
  return "INFO quillmark_svc_file::bundle: event=\"notebook_open\" outcome=\"" +
         std::string(outcome) + "\" notebook_id=\"" + id + "\" basename=\"" +
         std::string(basename) + "\"";
}

// ---- databases and folders --------------------------------------------------

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// A bundle whose manifest is written and whose database was migrated by the
// runner from 0 to `version` (stamped 19 or 20 afterwards for the newer
// ones). Answers the notebook id.
std::string make_bundle_at(const fs::path& nb, std::uint32_t version) {
  const FormatManifest manifest = bundle::new_manifest(migrations::kLatestVersion);
  EXPECT_TRUE(bundle::write_manifest(nb, manifest).has_value());
  // The runner can only build schemas it knows, so the version is capped. Asking for 20 builds the
  // schema of 18, and the next line changes only the number, so a "newer" database here differs
  // from a current one in its stamp alone.
  testing::open_notebook_at(nb, std::min(version, migrations::kLatestVersion));
  if (version > migrations::kLatestVersion) testing::set_user_version(nb / "notebook.db", version);
  return manifest.notebook_id;
}

// The lock taken here sits in a temporary that ends with the return statement, so asking does not
// keep the bundle locked for the steps that follow.
bool lock_is_free(const fs::path& nb) { return lock::acquire_bundle_lock(nb).has_value(); }

// Makes every SQLite connection opened while it lives refuse to create the
// table `calendar_event_attendees`, so the migration to version 17 fails.
class RefuseVersion17Table {
 public:
  // The registration is process-wide and acts on connections opened from now on; one that is
  // already open is not touched. Construct this after any setup whose own migrations must succeed,
  // and end its scope before a retry.
  RefuseVersion17Table() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  // Cancelling needs the same function pointer that was registered. Without it later tests in the
  // process would fail at version 17 too. Connections opened in the meantime keep their
  // authorizer.
  ~RefuseVersion17Table() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }

 private:
  // SQLite asks the authorizer while it compiles a statement, and for SQLITE_CREATE_TABLE the
  // first string is the table's name. SQLITE_DENY makes that one CREATE TABLE fail with an error,
  // while the statements of the other migrations pass.
  static int authorize(void*, int action, const char* name, const char*, const char*, const char*) {
    const bool refused = action == SQLITE_CREATE_TABLE && name != nullptr &&
                         std::strcmp(name, "calendar_event_attendees") == 0;
    return refused ? SQLITE_DENY : SQLITE_OK;
  }
  // SQLite calls this for each new connection. A result other than SQLITE_OK would make the
  // opening itself fail, so the authorizer call's own result is passed on.
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_set_authorizer(db, &authorize, nullptr);
  }
};

class BundleTest : public ::testing::Test, public testing::NotebookFolder {
 protected:
  // Uses the fixture's clock, so times are predictable, and the roomy reader, so the outcome does
  // not depend on how full the test machine's disk is.
  SvcResult<NotebookBundle> open() { return NotebookBundle::open(root_, clock_, kRoomy); }

  // 08:30 UTC on 15 March 2025 is 1742027400 seconds after the Unix epoch, the created_at that
  // CreateThenOpen expects.
  testing::ManualClock clock_{testing::utc(2025, 3, 15, 8, 30)};
};

// ---- create and open --------------------------------------------------------

TEST_F(BundleTest, CreateThenOpen) {
  testing::LogCapture capture;
  std::string id;
  {
    // The bundle lives in a block of its own: it must be closed before the folder is listed and
    // before open() below, which would otherwise find the lock taken.
    auto created = NotebookBundle::create(root_, clock_);
    ASSERT_TRUE(created.has_value()) << created.error().display();
    id = created->notebook_id();
    EXPECT_EQ(created->root(), fs::canonical(root_));
    EXPECT_EQ(created->manifest().format, "quillmark");
    EXPECT_EQ(created->manifest().format_version, "0.18.0");
    EXPECT_EQ(created->manifest().created_at, 1742027400);
    EXPECT_EQ(created->manifest().created_by, "quillmark-svc-file/0.9.3");
    ASSERT_EQ(id.size(), 36u);
    // In the 36-character text form of a UUID the groups have 8, 4, 4, 4 and 12 digits, so index
    // 14 (8 + 1 + 4 + 1) opens the third group and holds the version digit, here 7.
    EXPECT_EQ(id[14], '7');
    ASSERT_TRUE(created->connection().has_value());
    EXPECT_FALSE(created->read_only());
    // These two are only paths at this point. The listing after the block shows that creating a
    // bundle makes neither folder.
    EXPECT_EQ(created->blobs_dir(), created->root() / "blobs");
    EXPECT_EQ(created->archive_dir(), created->root() / ".archive");
    EXPECT_EQ(created->lock().notebook_id(), id);
  }
  const auto names = names_in(root_);
  // The list is exact, so it also proves that no write-ahead log or shared-memory file stays
  // behind once the bundle is closed.
  EXPECT_EQ(names, (std::vector<std::string>{".quillmark.lock", "format.json", "notebook.db"}));
  EXPECT_EQ(fs::file_size(root_ / ".quillmark.lock"), 0u);
  EXPECT_EQ(user_version_of(root_ / "notebook.db"), "18");

  {
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->notebook_id(), id);
    // The time comes from the stored manifest and not from the moment of opening.
    EXPECT_EQ(opened->manifest().created_at, 1742027400);
    EXPECT_EQ(opened->root(), fs::canonical(root_));
    EXPECT_FALSE(opened->read_only());
  }
  EXPECT_FALSE(has(names_in(root_), "notebook.db.bak-v18"));

  // A current database is opened without any lifecycle event.
  EXPECT_EQ(
      bundle_events(capture),
      (std::vector<std::string>{lock_acquired(), notebook_open("created", id), lock_released(id),
                                lock_acquired(), notebook_open("opened", id), lock_released(id)}));
}

TEST_F(BundleTest, TheEventNamesThePathAsGivenAndTheRootIsCanonical) {
  ASSERT_TRUE(NotebookBundle::create(root_, clock_).has_value());
  fs::create_directory_symlink(root_, dir_ / "Alias.quillmark");
  testing::LogCapture capture;
  // Joining an empty component leaves a trailing separator, and path::filename() of such a path is
  // empty. The event still has to name Alias.quillmark.
  auto opened = NotebookBundle::open(dir_ / "Alias.quillmark" / "", clock_);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->root(), fs::canonical(root_));
  // The event shows the name the caller used, whereas root() has followed the symbolic link to the
  // real folder. Both have to hold for the same open.
  EXPECT_EQ(
      capture.lines_with(notebook_open("opened", opened->notebook_id(), "Alias.quillmark")).size(),
      1u);
}

TEST_F(BundleTest, AMissingDatabaseIsCreatedAndMigrated) {
  ASSERT_TRUE(NotebookBundle::create(root_, clock_).has_value());
  // format.json stays, so the folder still counts as a bundle and keeps its id; only the database
  // has to be built again, from version 0.
  fs::remove(root_ / "notebook.db");
  testing::LogCapture capture;
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const std::string id = opened->notebook_id();
  EXPECT_EQ(user_version_of(root_ / "notebook.db"), "18");
  // Version 0 needs no rollback copy and gets no copy event.
  EXPECT_EQ(bundle_events(capture),
            (std::vector<std::string>{
                lock_acquired(),
                "INFO quillmark.bundle_lifecycle: op=\"schema_migrated\" fields=notebook_id=" + id +
                    " from_version=0 to_version=18",
                notebook_open("opened", id)}));
  EXPECT_FALSE(has(names_in(root_), "notebook.db.bak-v0"));
}

TEST_F(BundleTest, AnOlderDatabaseIsCopiedThenMigrated) {
  const std::string id = make_bundle_at(root_, 12);
  testing::LogCapture capture;
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_FALSE(opened->read_only());
  EXPECT_EQ(user_version_of(root_ / "notebook.db"), "18");
  // The copy must hold the state before the migration, so it still reads 12 while the live
  // database already reads 18.
  EXPECT_EQ(user_version_of(root_ / "notebook.db.bak-v12"), "12");

  const auto events = bundle_events(capture);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], lock_acquired());
  // Only the beginning is compared, because the size in bytes at the end depends on how SQLite
  // laid out the file.
  EXPECT_TRUE(events[1].starts_with(
      "INFO quillmark.bundle_lifecycle: op=\"pre_migration_backup_taken\" fields=notebook_id=" +
      id + " from_version=12 basename=notebook.db.bak-v12 validated_user_version=12 size_bytes="))
      << events[1];
  EXPECT_EQ(events[2],
            "INFO quillmark.bundle_lifecycle: op=\"schema_migrated\" fields=notebook_id=" + id +
                " from_version=12 to_version=18");
  EXPECT_EQ(events[3], notebook_open("opened", id));
}

TEST_F(BundleTest, OneVersionNewerOpensReadOnlyAndRefusesWrites) {
  // With 18 as the latest known version, 19 is exactly one ahead, the single distance that is
  // opened for reading instead of being refused.
  const std::string id = make_bundle_at(root_, 19);
  testing::LogCapture capture;
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_TRUE(opened->read_only());
  EXPECT_EQ(
      bundle_events(capture),
      (std::vector<std::string>{lock_acquired(),
                                "INFO quillmark.bundle_lifecycle: op=\"bundle_opened_read_only\" "
                                "fields=notebook_id=" +
                                    id + " observed=19 max_supported=1",
                                notebook_open("opened", id)}));

  const BundleConnection& conn = *opened->connection();
  // A generic lambda, because the calls below answer results with different value types. The word
  // template is needed since the type of r depends on the argument.
  const auto refused = [](const auto& r) {
    return !r.has_value() && r.error().template is<svc_error::ReadOnlyBundle>();
  };
  EXPECT_TRUE(refused(migrations::migrate_to_latest(conn)));
  EXPECT_TRUE(refused(bundle::vacuum(conn)));
  // Opening the store on a read-only connection succeeds; the refusal comes with the first write
  // to it.
  auto store = BlobStore::open(opened->blobs_dir(), conn);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_TRUE(refused(blob_store::put(*store, std::string_view("bytes"))));

  // Still 19: neither the open nor the refused migration has stamped the database back to a
  // version this build knows.
  EXPECT_EQ(user_version_of(root_ / "notebook.db"), "19");
  EXPECT_FALSE(has(names_in(root_), "notebook.db.bak-v19"));
}

TEST_F(BundleTest, TooNewIsRefusedAfterTheAuditAndTheLockIsReleased) {
  const std::string id = make_bundle_at(root_, 20);
  testing::LogCapture capture;
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  const auto* too_new = opened.error().get<svc_error::SchemaTooNew>();
  ASSERT_NE(too_new, nullptr) << opened.error().display();
  EXPECT_EQ(too_new->observed, 20u);
  EXPECT_EQ(opened.error().display(),
            "notebook schema_version 20 is newer than this build supports");
  // The rejection is reported between taking and releasing the lock, and the release already
  // carries the id, since the manifest was read before the database was classified.
  EXPECT_EQ(bundle_events(capture),
            (std::vector<std::string>{
                lock_acquired(),
                "WARN quillmark.bundle_lifecycle_failed: op=\"schema_rejected_too_new\" "
                "fields=notebook_id=" +
                    id + " observed=20 max_supported=1",
                lock_released(id)}));
  EXPECT_TRUE(lock_is_free(root_));
  // A refused database keeps its version, so a build that supports it can still open it.
  EXPECT_EQ(user_version_of(root_ / "notebook.db"), "20");
}

TEST_F(BundleTest, AFutureFormatLeavesTheDatabaseUntouched) {
  // Version 12 is one that an accepted open would copy and migrate. Unchanged bytes below
  // therefore show that the format is checked before the database is touched.
  make_bundle_at(root_, 12);
  FormatManifest manifest = *bundle::read_manifest(root_);
  manifest.format_version = "1.0.0";
  // The old manifest goes first, because writing is not a replacement: the create cases further
  // down expect "File exists" when format.json is already there.
  fs::remove(root_ / "format.json");
  ASSERT_TRUE(bundle::write_manifest(root_, manifest).has_value());
  const std::string before = testing::read_text(root_ / "notebook.db");
  const auto mtime = fs::last_write_time(root_ / "notebook.db");
  // Fixes the starting point: no lock file exists yet, so the one in the final listing comes from
  // the refused open.
  ASSERT_EQ(names_in(root_), (std::vector<std::string>{"format.json", "notebook.db"}));

  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(),
            "notebook bundle uses a future format version: found 1.0.0, supported 0.x.y or 0.x.y");
  EXPECT_EQ(testing::read_text(root_ / "notebook.db"), before);
  EXPECT_EQ(fs::last_write_time(root_ / "notebook.db"), mtime);
  // Only the lock file is new: no WAL files, no rollback copy.
  EXPECT_EQ(names_in(root_),
            (std::vector<std::string>{".quillmark.lock", "format.json", "notebook.db"}));
}

// ---- failed opens ---------------------------------------------------------

struct FailedOpen {
  const char* name;
  // Prepares the bundle folder; answers the notebook id the lock should
  // carry when it is released ("" for none).
  std::function<std::string(const fs::path&)> setup;
  // Compared with starts_with, so a case whose message ends in parser or system detail gives just
  // the stable part.
  const char* error;  // the display text, or its beginning
  // Cases that leave this out get ample space; the rollback copy case sets kFull to fail in the
  // disk check.
  FreeSpaceFn free_space = kRoomy;
};

TEST(BundleOpen, EveryFailureReleasesTheLockAndReportsNoOpen) {
  const auto bundle_with = [](std::string_view format, std::string_view version) {
    // The two views are captured by value and point at string literals, which outlive the returned
    // closure.
    return [format, version](const fs::path& nb) {
      FormatManifest m = bundle::new_manifest(18);
      m.format = format;
      m.format_version = version;
      EXPECT_TRUE(bundle::write_manifest(nb, m).has_value());
      // These manifests are refused, so their id never reaches the lock, and the release must say
      // None even though the file holds an id.
      return std::string();
    };
  };
  const FailedOpen cases[] = {
      {"no manifest", [](const fs::path&) { return std::string(); },
       "notebook bundle is invalid: missing_manifest"},
      {"manifest is a folder",
       [](const fs::path& nb) {
         // A folder in place of the file gives the same error as no file at all.
         fs::create_directory(nb / "format.json");
         return std::string();
       },
       "notebook bundle is invalid: missing_manifest"},
      {"malformed manifest",
       [](const fs::path& nb) {
         // Valid JSON with the right format but without the other fields, so the failure is about
         // the manifest's shape and not its syntax.
         testing::write_text(nb / "format.json", "{\"format\": \"quillmark\"}");
         return std::string();
       },
       "notebook bundle is invalid: malformed_manifest: "},
      {"wrong discriminator", bundle_with("Quillmark", "0.18.0"),
       "notebook bundle is invalid: wrong_format_discriminator"},
      {"unparseable version", bundle_with("quillmark", "v0.18.0"),
       "notebook bundle is invalid: unparseable_format_version"},
      {"database is a folder",
       [](const fs::path& nb) {
         const FormatManifest m = bundle::new_manifest(18);
         EXPECT_TRUE(bundle::write_manifest(nb, m).has_value());
         fs::create_directory(nb / "notebook.db");
         // From here on the manifest is accepted, so the lock knows the id although the database
         // cannot be opened, and the release event has to show it.
         return m.notebook_id;
       },
       "sqlite error: unable to open database file"},
      {"user_version out of range",
       [](const fs::path& nb) {
         const std::string id = make_bundle_at(nb, 18);
         // SQLite stores user_version as a signed 32-bit number, so -1 can really be in a file; it
         // must be reported and not wrap round to 4294967295.
         set_user_version(nb / "notebook.db", -1);
         return id;
       },
       "sqlite error: user_version -1 out of range for u32"},
      {"no room for the rollback copy", [](const fs::path& nb) { return make_bundle_at(nb, 12); },
       "pre-migration rollback copy failed (disk_preflight): not enough free space", kFull},
      {"too new", [](const fs::path& nb) { return make_bundle_at(nb, 20); },
       "notebook schema_version 20 is newer than this build supports"},
  };
  for (const FailedOpen& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path nb = dir / "Notes.quillmark";
    fs::create_directory(nb);
    // Setup runs before the capture starts, so whatever it logs is not counted among the events of
    // the open under test.
    const std::string id = c.setup(nb);
    testing::ManualClock clock;
    testing::LogCapture capture;

    auto opened = NotebookBundle::open(nb, clock, c.free_space);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().display().starts_with(c.error)) << opened.error().display();
    const auto released = capture.lines_with("notebook_lock_released");
    // Exactly one release: none would mean a lock left behind, two would mean that the failure
    // path and a destructor both reported it.
    ASSERT_EQ(released.size(), 1u);
    // Captured lines still have their time stamp and line feed, hence the comparison of the end
    // with the line feed added.
    EXPECT_TRUE(released[0].ends_with(lock_released(id) + "\n")) << released[0];
    EXPECT_TRUE(capture.lines_with("notebook_open").empty());
    // Releasing the lock does not delete its file. The file alone says nothing about whether a
    // bundle is in use.
    EXPECT_TRUE(fs::is_regular_file(nb / ".quillmark.lock"));
    EXPECT_TRUE(lock_is_free(nb));
  }
}

TEST(BundleOpen, AMissingFolderFailsAtTheLockFile) {
  testing::TempDir dir;
  // The lock file is the first thing an open creates, so a missing folder shows up there as
  // ENOENT, and the open must not make the folder on the way.
  auto opened = NotebookBundle::open(dir / "absent.quillmark");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(),
            "notebook io error during open_lock_file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "absent.quillmark"));
}

TEST_F(BundleTest, AFailedMigrationKeepsTheRollbackCopyAndTheOldVersion) {
  make_bundle_at(root_, 12);
  {
    // The block ends the refusal before the second open, which would otherwise fail at version 17
    // again.
    RefuseVersion17Table refuse;
    auto opened = open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().is<svc_error::MigrationFailed>()) << opened.error().display();
  }
  // The run from 12 passes 13 to 16 before 17 is refused, yet the version reads 12: the earlier
  // steps were undone together with the failing one.
  EXPECT_EQ(user_version_of(root_ / "notebook.db"), "12");
  EXPECT_EQ(user_version_of(root_ / "notebook.db.bak-v12"), "12");
  // The next open reuses the day-old copy and migrates.
  auto again = open();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(user_version_of(root_ / "notebook.db"), "18");
}

// ---- the lock ---------------------------------------------------------------

TEST_F(BundleTest, ASecondOpenerIsRefusedWhileTheBundleIsOpen) {
  ASSERT_TRUE(NotebookBundle::create(root_, clock_).has_value());
  {
    auto first = open();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // All three attempts are made while the list is built, with the first bundle still open. The
    // elements of an initializer list are const, so these move-only results are looked at by
    // reference.
    for (const auto& second :
         {open(), NotebookBundle::create(root_), NotebookBundle::open(root_)}) {
      ASSERT_FALSE(second.has_value());
      EXPECT_TRUE(second.error().is<svc_error::NotebookLocked>()) << second.error().display();
      EXPECT_EQ(second.error().display(), "notebook bundle is locked by another process");
    }
    // Another process is kept out as well.
    EXPECT_EQ(testing::other_process_can_lock(root_ / ".quillmark.lock"), false);
  }
  EXPECT_EQ(testing::other_process_can_lock(root_ / ".quillmark.lock"), true);
  {
    testing::OtherProcessLockHolder holder(root_ / ".quillmark.lock");
    // The other process takes the lock in its own time. Without this wait the open below could get
    // there first and succeed.
    ASSERT_TRUE(holder.wait_until_held()) << "flock(1) did not take it";
    auto refused = open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<svc_error::NotebookLocked>()) << refused.error().display();
  }
  EXPECT_TRUE(open().has_value());
}

// Records, as the lock's release event is written, whether the database's
// write-ahead log is still there (SQLite removes it when its last
// connection closes).
class WalAtRelease final : public log::Writer {
 public:
  WalAtRelease(fs::path wal, std::vector<bool>& seen) : wal_(std::move(wal)), seen_(seen) {}
  void write(std::string_view line) override {
    // Each log line passes through here as it is written, so the look at the disk happens at the
    // moment of release and not after the bundle is gone.
    if (line.find("notebook_lock_released") != std::string_view::npos) {
      seen_.push_back(fs::exists(wal_));
    }
  }

 private:
  fs::path wal_;
  // The logger owns this writer, so the findings go into a vector of the test, which has to
  // outlive the time the logger is installed.
  std::vector<bool>& seen_;
};

TEST_F(BundleTest, TheDatabaseIsClosedBeforeTheLockIsReleased) {
  ASSERT_TRUE(NotebookBundle::create(root_, clock_).has_value());
  std::vector<bool> wal_at_release;
  // The call hands back the logger that was active, which is put in place again before the
  // findings are compared.
  auto previous = log::replace_for_testing(std::make_shared<log::Logger>(log::LoggerOptions{
      std::make_unique<WalAtRelease>(root_ / "notebook.db-wal", wal_at_release)}));
  {
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // The log has to exist while the bundle is open; otherwise its absence at the release would
    // prove nothing.
    ASSERT_TRUE(fs::exists(root_ / "notebook.db-wal"));
  }
  set_user_version(root_ / "notebook.db", 20);
  EXPECT_FALSE(open().has_value());  // a failed open that had opened the connection
  log::replace_for_testing(previous);
  // One entry for the ordinary close and one for the failed open. A true would mean the lock was
  // given up while a connection was still open.
  EXPECT_EQ(wal_at_release, (std::vector<bool>{false, false}));
}

TEST_F(BundleTest, AnotherHolderOfTheConnectionKeepsItPastTheClose) {
  ASSERT_TRUE(NotebookBundle::create(root_, clock_).has_value());
  std::optional<BundleConnection> kept;
  {
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // Copying the connection shares the open database, so it outlives the bundle at the end of
    // this block.
    kept = opened->connection();
  }
  // The lock goes with the bundle, not with the last holder of the connection. A caller that keeps
  // one no longer has the folder to itself.
  EXPECT_TRUE(lock_is_free(root_));
  auto guard = bundle::lock_connection(*kept);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(testing::query_text(guard->db(), "PRAGMA user_version"), "18");
}

TEST_F(BundleTest, AssigningOverAnOpenBundleClosesIt) {
  ASSERT_TRUE(NotebookBundle::create(root_, clock_).has_value());
  const fs::path other = dir_ / "Other.quillmark";
  fs::create_directory(other);
  auto current = open();
  ASSERT_TRUE(current.has_value());
  auto next = NotebookBundle::create(other, clock_);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  *current = std::move(*next);
  // The assignment has to release the lock of the bundle it replaces, and the next line checks
  // that the lock of the new one moved along and was not dropped.
  EXPECT_TRUE(lock_is_free(root_));
  EXPECT_FALSE(lock_is_free(other));
  EXPECT_EQ(current->root(), fs::canonical(other));
}

// ---- create and its clean-ups ----------------------------------------------

struct FailedCreate {
  const char* name;
  // Prepares the folder and whatever must be held during the create.
  std::function<std::optional<NotebookBundle>(const fs::path&)> setup;
  bool refuse_version_17;
  const char* error;                 // the display text, or its beginning
  std::vector<std::string> kept;     // present after the clean-up
  std::vector<std::string> removed;  // absent after the clean-up
};

TEST(BundleCreate, CleanUpRemovesOnlyWhatTheFailedCreateWrote) {
  // The created bundle is a temporary and closes at once, so the case finds a finished bundle that
  // nobody holds.
  const auto created = [](const fs::path& nb) -> std::optional<NotebookBundle> {
    EXPECT_TRUE(NotebookBundle::create(nb).has_value());
    return std::nullopt;
  };
  const FailedCreate cases[] = {
      {"migration fails on the new database",
       [](const fs::path& nb) -> std::optional<NotebookBundle> {
         // A file the create did not write, which the clean-up has to leave alone.
         testing::write_text(nb / "other.txt", "mine");
         return std::nullopt;
       },
       true,
       "migration failed: ",
       {".quillmark.lock", "other.txt"},
       {"format.json", "notebook.db", "notebook.db-wal", "notebook.db-shm"}},
      {"migration fails on a database that was there",
       [](const fs::path& nb) -> std::optional<NotebookBundle> {
         auto db =
             sqlite::Database::open(nb / "notebook.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
         // SQLite writes the file only with the first change, so the table makes it a real
         // database. Its user_version stays 0, and the migration therefore runs up to the refused
         // version 17.
         testing::exec_sql(*db, "CREATE TABLE keep(x)");
         return std::nullopt;
       },
       true,
       "migration failed: ",
       {".quillmark.lock", "notebook.db"},
       {"format.json"}},
      {"another holder has the bundle open",
       [](const fs::path& nb) -> std::optional<NotebookBundle> {
         auto held = NotebookBundle::create(nb);
         EXPECT_TRUE(held.has_value());
         // The open bundle is handed to the loop, whose variable keeps the lock during the create.
         return std::move(*held);
       },
       false,
       "notebook bundle is locked by another process",
       {".quillmark.lock", "format.json", "notebook.db"},
       {}},
      {"format.json was already there",
       created,
       false,
       "notebook io error during persist_manifest: File exists",
       {".quillmark.lock", "format.json", "notebook.db"},
       {}},
  };
  for (const FailedCreate& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path nb = dir / "Notes.quillmark";
    fs::create_directory(nb);
    std::optional<NotebookBundle> held = c.setup(nb);
    // Empty when the folder has no manifest yet; the comparison after the create is then skipped.
    const std::string manifest_before = testing::read_text(nb / "format.json");
    std::optional<RefuseVersion17Table> refuse;
    // Switched on only after the setup, whose own bundles must be created without the fault.
    if (c.refuse_version_17) refuse.emplace();

    auto r = NotebookBundle::create_with_cleanup(nb);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    const auto names = names_in(nb);
    for (const std::string& name : c.kept) EXPECT_TRUE(has(names, name)) << name;
    for (const std::string& name : c.removed) EXPECT_FALSE(has(names, name)) << name;
    if (!manifest_before.empty()) {
      EXPECT_EQ(testing::read_text(nb / "format.json"), manifest_before);
    }
    // A kept database must still open as one, not merely exist. While a holder has it open, this
    // check is left out.
    if (has(c.kept, "notebook.db") && !held) {
      EXPECT_NE(user_version_of(nb / "notebook.db"), "unopenable");
    }
    // The holder must let go first, or the lock would rightly be found taken in the case that
    // tests it.
    held.reset();
    EXPECT_TRUE(lock_is_free(nb));
  }
}

TEST(BundleCreate, AFailedCreateLeavesWhatItWrote) {
  testing::TempDir dir;
  {
    RefuseVersion17Table refuse;
    // Unlike create_with_cleanup, this call leaves the manifest and the database in place, and the
    // open further down can start from them.
    auto r = NotebookBundle::create(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<svc_error::MigrationFailed>()) << r.error().display();
  }
  const auto names = names_in(dir.path());
  EXPECT_TRUE(has(names, "format.json"));
  EXPECT_TRUE(has(names, "notebook.db"));
  EXPECT_EQ(user_version_of(dir / "notebook.db"), "0");  // the failed run was rolled back
  EXPECT_TRUE(lock_is_free(dir.path()));
  // With the fault gone, opening finishes the job.
  auto opened = NotebookBundle::open(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(user_version_of(dir / "notebook.db"), "18");
}

TEST(BundleCreate, AnExistingDatabaseIsUsedAndMigrated) {
  testing::TempDir dir;
  // Makes a database at version 12 without a manifest, so the create has to adopt it instead of
  // starting at 0.
  testing::open_notebook_at(dir.path(), 12);
  auto created = NotebookBundle::create(dir.path());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(user_version_of(dir / "notebook.db"), "18");
  EXPECT_FALSE(has(names_in(dir.path()), "notebook.db.bak-v12"));  // a create takes no copy
}

TEST(BundleCleanup, RemovesTheFolderOrReportsWhyItCouldNot) {
  testing::TempDir dir;
  testing::LogCapture capture;
  const fs::path nb = dir / "New.quillmark";
  // Nested folders and a file, so removing the bundle has to go through the whole tree; deleting
  // an empty folder would not do.
  fs::create_directories(nb / "blobs" / "sha256");
  testing::write_text(nb / "format.json", "{}");
  bundle::cleanup_failed_create(nb);
  EXPECT_FALSE(fs::exists(nb));
  bundle::cleanup_failed_create(dir / "never-made.quillmark");  // nothing there: nothing to say
  EXPECT_TRUE(capture.lines().empty());

  // 300 bytes is more than the 255 that common Linux file systems allow for one name, which gives
  // a real failure that does not depend on permissions.
  const std::string too_long(300, 'n');
  bundle::cleanup_failed_create(dir / too_long);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " WARN quillmark_svc_file::bundle: event=\"notebook_create_cleanup_failed\" basename=\"" +
      too_long + "\" error=\"File name too long (os error 36)\"\n"))
      << lines[0];
}

// ---- schema classes ---------------------------------------------------------

TEST(SchemaClass, VersionsMapToTheirClasses) {
  using bundle::SchemaClass;
  // The values sit on both sides of each border around 18, and then at the largest signed and
  // unsigned 32-bit numbers, where a conversion to a signed type would show.
  const std::pair<std::uint32_t, SchemaClass> cases[] = {
      {0, SchemaClass::Older},
      {17, SchemaClass::Older},
      {18, SchemaClass::Current},
      {19, SchemaClass::OneNewer},
      {20, SchemaClass::TooNew},
      {2147483647, SchemaClass::TooNew},
      {4294967295u, SchemaClass::TooNew},
  };
  testing::TempDir dir;
  // Opening a connection does not migrate, so each version can be stamped on the same nearly empty
  // database and read back.
  auto conn = bundle::open_connection(dir / "notebook.db");
  ASSERT_TRUE(conn.has_value());
  for (const auto& [version, kind] : cases) {
    SCOPED_TRACE(version);
    EXPECT_EQ(bundle::schema_class_of(version), kind);
    if (version > 2147483647u) continue;  // user_version is a signed 32-bit field
    testing::exec_sql(*conn, "PRAGMA user_version = " + std::to_string(version));
    auto classified = bundle::classify_schema_version(*conn);
    ASSERT_TRUE(classified.has_value()) << classified.error().display();
    EXPECT_EQ(classified->kind, kind);
    EXPECT_EQ(classified->observed, version);
  }
}

}  // namespace
}  // namespace qm::bundle_test
