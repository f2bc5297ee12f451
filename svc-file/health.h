// Health checks of an open notebook: the database's integrity, foreign keys,
// schema version and tables, and the agreement between the `blobs` table, the
// columns that reference it and the content files under `blobs/sha256`.
//
// Checks report, they do not fail: every check appends what it finds to a list
// owned by the caller, and a database or file-system failure met on the way
// becomes a finding of that check with the failure's text inside its detail.
// Nothing here writes to the database or to the blob folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/bundle_connection.h"
#include "svc-file/sqlite.h"

namespace qm {

// One finding: which check made it, a sentence for the user, and whether it
// is critical (otherwise a warning). A check of check_database that could
// not be run also tells SQLite's primary result code for why (`failure`):
// whether the database file could not be read here at all (no memory, no
// file descriptor) or what it holds is at fault.
struct HealthFinding {
  std::string_view check;  // one of the health::kCheck* names
  std::string detail;
  bool critical = false;
  int failure = SQLITE_OK;  // SQLITE_OK for a finding about what the database holds
  friend bool operator==(const HealthFinding&, const HealthFinding&) = default;
};

// A column that references the table `blobs` through a declared foreign key.
struct BlobReferrer {
  std::string table;
  std::string column;
  friend auto operator<=>(const BlobReferrer&, const BlobReferrer&) = default;
};

namespace health {

// Check names, in the order a full run can produce them.
inline constexpr std::string_view kCheckIntegrity = "integrity";
inline constexpr std::string_view kCheckForeignKey = "foreign_key";
inline constexpr std::string_view kCheckSchemaVersion = "schema_version";
inline constexpr std::string_view kCheckTablePresence = "table_presence";
inline constexpr std::string_view kCheckBlobRefcount = "blob_refcount";
inline constexpr std::string_view kCheckBlobDanglingRef = "blob_dangling_ref";
inline constexpr std::string_view kCheckBlobMissingFile = "blob_missing_file";
inline constexpr std::string_view kCheckBlobOrphanFile = "blob_orphan_file";
inline constexpr std::string_view kCheckFtsIndex = "fts_index";  // made by the search subsystem

using Findings = std::vector<HealthFinding>;

// The single checks. The caller holds the connection lock for the whole call
// (or owns a private connection, as the validation of a copy does).

// "PRAGMA integrity_check" when `full`, otherwise "PRAGMA quick_check(1)";
// only the first row is read.
void check_integrity(sqlite::Database& db, bool full, Findings& findings);
// "PRAGMA foreign_key_check": one finding however many violations there are.
void check_foreign_keys(sqlite::Database& db, Findings& findings);
// `PRAGMA user_version` against `expected_version`.
void check_schema_version(sqlite::Database& db, std::uint32_t expected_version, Findings& findings);
// Whether the database has any table at all.
void check_table_presence(sqlite::Database& db, Findings& findings);
// The four above in that order: integrity (full or quick), foreign keys,
// schema version, table presence.
void check_database(sqlite::Database& db, bool full, std::uint32_t expected_version,
                    Findings& findings);

// Every (table, column) whose declared foreign key names the table `blobs`
// (any ASCII case), sorted by table and then column in byte order. Tables
// whose names hold anything but ASCII letters, digits and "_" are not
// examined. The first database error ends the discovery.
sqlite::Result<std::vector<BlobReferrer>> discover_blob_referrers(sqlite::Database& db);

// References per blob hash across every referrer, counted by one grouped
// query per referrer. The names come from the database and are quoted, so a
// strange name cannot change the query.
using BlobCounts = std::map<std::string, std::int64_t>;
sqlite::Result<BlobCounts> count_blob_references(sqlite::Database& db,
                                                 const std::vector<BlobReferrer>& referrers);
// Every `blobs` row's hash with its stored reference count.
sqlite::Result<BlobCounts> stored_blob_counts(sqlite::Database& db);

// The hash part of a content file's name: the name without its extension when
// the extension is exactly "bin" and the rest is valid UTF-8 (".bin" alone
// has none). Both the audit and the repair's sweep read names this way.
std::optional<std::string_view> content_file_hash(std::string_view file_name);

// Reference counts of the `blobs` rows against the references that exist, and
// the rows against the content files below `blobs_root/sha256`. The caller
// holds the connection lock for the whole call, the folder walk included.
void audit_blobs(sqlite::Database& db, const std::filesystem::path& blobs_root, Findings& findings);

// The short example list inside blob findings: the first five entries, each
// cut to its first 8 bytes (never inside a UTF-8 character), joined by ", ",
// followed by " and N more" when there are more than five.
std::string format_examples(std::span<const std::string> items);

// Integrity (full), foreign keys, schema version and table presence under one
// hold of the connection lock, then the blob audit under a second one, so a
// background writer can run a batch in between. When the lock cannot be
// taken, that half is reported as a critical finding carrying the lock's
// error instead of being skipped silently.
Findings run_checks(const BundleConnection& conn, const std::filesystem::path& blobs_root,
                    std::uint32_t expected_version);

// The first critical finding of the list, or nullptr.
const HealthFinding* first_critical(std::span<const HealthFinding> findings);

}  // namespace health
}  // namespace qm
