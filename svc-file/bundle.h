// NotebookBundle: an open notebook — its canonical root, the manifest read
// from or written to `format.json`, the shared database connection and the
// bundle lock.
//
// `NotebookBundle::open` opens an existing bundle: lock, manifest, canonical
// root, connection, then the schema: the current version opens as it is, an
// older database gets a rollback copy and is migrated, a database one version
// newer opens read-only, anything newer is refused. `NotebookBundle::create`
// makes a new bundle in an existing folder. Closing a notebook is dropping its
// bundle: its share of the connection goes first, then the lock.
//
// Both report `notebook_open` under `quillmark_svc_file::bundle`; the open's
// schema decisions are audit events on `quillmark.bundle_lifecycle`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_manifest.h"
#include "svc-file/bundle_paths.h"
#include "svc-file/lock.h"

namespace qm {

namespace bundle {

inline constexpr std::string_view kDatabaseFileName = "notebook.db";
// How many schema versions beyond this build's still open (read-only).
inline constexpr std::uint32_t kReadOnlyVersionsAhead = 1;

// What an open does with the database's schema version.
enum class SchemaClass {
  Current,   // this build's version: nothing to migrate
  Older,     // rollback copy, then migration
  OneNewer,  // one version newer: opens read-only, unchanged
  TooNew,    // refused with SchemaTooNew
};

struct SchemaClassification {
  SchemaClass kind = SchemaClass::Current;
  std::uint32_t observed = 0;  // the user_version read
};

SchemaClass schema_class_of(std::uint32_t user_version);

// Reads user_version under the connection lock and classifies it. Errors:
// those of bundle::lock_connection and bundle::read_user_version.
SvcResult<SchemaClassification> classify_schema_version(const BundleConnection& conn);

// Whether `entry` is a regular file (links not followed) that a create of
// this program leaves behind when it is stopped before its manifest is in
// place: the lock file, or the manifest's temporary file. A folder holding
// nothing else may still be made a notebook.
bool is_create_leftover(const std::filesystem::directory_entry& entry);

// Removes a folder that an opening flow made for a create that then failed,
// with everything in it. A failure is only reported, as the WARN event
// `notebook_create_cleanup_failed`.
void cleanup_failed_create(const std::filesystem::path& dir);

// The INFO event `notebook_open` with `outcome` ("opened" or "created"); the
// basename is the last component of the path as the caller gave it.
void report_notebook_open(std::string_view outcome, std::string_view notebook_id,
                          const std::filesystem::path& path);

}  // namespace bundle

class NotebookBundle {
 public:
  // Opens the bundle at `path` (see the header comment). Errors: the lock's
  // (NotebookLocked, NotebookIo "open_lock_file" / "try_lock_exclusive"),
  // NotebookFormatInvalid ("missing_manifest" or the manifest reader's),
  // NotebookFormatTooNew, NotebookIo "read_manifest" / "canonicalize", the
  // connection's Sqlite texts, PreMigrationBackupFailed, MigrationFailed and
  // SchemaTooNew. `clock` dates rollback copies and times the lock, and must
  // outlive the bundle; `free_space_fn` reads the free space for the
  // rollback copy.
  static SvcResult<NotebookBundle> open(const std::filesystem::path& path,
                                        const Clock& clock = system_clock(),
                                        const FreeSpaceFn& free_space_fn = free_space);

  // Makes a new, writable bundle in the existing folder `path`: under the
  // lock, removes the manifest temporaries an interrupted create left there,
  // writes `format.json` (never replacing one), opens `notebook.db` (an
  // existing one is used as it is) and migrates it to this build's version.
  // A failure leaves what was written. `clock` gives `created_at` and times
  // the lock, and must outlive the bundle.
  static SvcResult<NotebookBundle> create(const std::filesystem::path& path,
                                          const Clock& clock = system_clock());

  // As `create`; on failure removes the files this call created, while the
  // lock is still held: `format.json` when this call wrote it, and
  // `notebook.db` with its -wal and -shm files when this call created the
  // database. A create refused at the lock, or whose `format.json` was
  // already there, removes nothing. The error is returned unchanged.
  static SvcResult<NotebookBundle> create_with_cleanup(const std::filesystem::path& path,
                                                       const Clock& clock = system_clock());

  NotebookBundle(NotebookBundle&&) noexcept = default;
  // Member-wise: the old connection share goes before the old lock.
  NotebookBundle& operator=(NotebookBundle&&) noexcept = default;
  NotebookBundle(const NotebookBundle&) = delete;
  NotebookBundle& operator=(const NotebookBundle&) = delete;
  // The connection share first, then the lock.
  ~NotebookBundle() { connection_.reset(); }

  // The canonical absolute path of the bundle folder.
  const std::filesystem::path& root() const { return root_; }
  const FormatManifest& manifest() const { return manifest_; }
  const std::string& notebook_id() const { return manifest_.notebook_id; }
  // Open and create always fill it; empty only after `release_connection`,
  // and a consumer then treats the notebook database as unavailable.
  const std::optional<BundleConnection>& connection() const { return connection_; }
  bool read_only() const { return connection_ && connection_->read_only; }
  const BundleLock& lock() const { return lock_; }

  // Paths only; nothing is created or checked.
  std::filesystem::path blobs_dir() const { return bundle::blobs_dir(root_); }
  std::filesystem::path archive_dir() const { return bundle::archive_dir(root_); }

  // Lets go of this bundle's share of the connection while keeping the lock.
  void release_connection() { connection_.reset(); }

 private:
  // `create`, and with `clean_up` also its clean-up on failure.
  static SvcResult<NotebookBundle> create(const std::filesystem::path& path, const Clock& clock,
                                          bool clean_up);

  NotebookBundle(std::filesystem::path root, FormatManifest manifest, BundleConnection connection,
                 BundleLock lock)
      : root_(std::move(root)),
        manifest_(std::move(manifest)),
        connection_(std::move(connection)),
        lock_(std::move(lock)) {}

  // Declared in the order they are let go of when assigned over; the
  // destructor drops the connection before the lock as well.
  std::filesystem::path root_;
  FormatManifest manifest_;
  std::optional<BundleConnection> connection_;
  BundleLock lock_;
};

}  // namespace qm
