// Schema migrations of the notebook database. `PRAGMA user_version` records
// the schema version: 0 for a database never migrated, 18 for this build. The
// fixed list of 18 steps takes a database of any version from 0 to 17 to 18;
// the run applies the pending ones in one transaction, so a failure leaves the
// database exactly as it was. The SQL of each step is kept as text, one file
// per version, in svc-file/migrations/vNN.sql.inc.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/sqlite.h"

namespace qm::migrations {

// The schema version of this build.
inline constexpr std::uint32_t kLatestVersion = 18;

// An extra operation of a step, run on the open migration transaction after
// the step's script and foreign-key check; its failure fails the run.
using Hook = sqlite::Result<void> (*)(sqlite::Database& db);

// One step: it takes the database from `version` - 1 to `version`.
struct Migration {
  std::uint32_t version = 0;
  std::string_view up;              // several statements, run as one batch
  bool check_foreign_keys = false;  // fail when pragma_foreign_key_check returns a row
  Hook hook = nullptr;
};

// The 18 steps in version order (entry i reaches version i + 1). Built once,
// read-only afterwards.
std::span<const Migration> migration_list();

// The runner. Applies the steps for versions `from` + 1 to `to` of `steps`
// (entry i reaching version i + 1) in one transaction, each script followed by
// its foreign-key check and hook, then sets user_version to `to` and commits.
// Nothing is done when `from` equals `to`; `from` above `to` is refused
// without touching the database. On failure everything is rolled back and the
// answer describes the failing step and the database's error. The caller holds
// the connection guard; `from` is the version it read.
std::expected<void, std::string> apply(sqlite::Database& db, std::span<const Migration> steps,
                                       std::uint32_t from, std::uint32_t to);

// The version-14 hook: reads the census of the retired legacy canvases from
// temp.v14_legacy_census, reports it as the INFO event "legacy_canvases_purged"
// under `quillmark.schema_migration`, and drops the census table.
sqlite::Result<void> v14_census_hook(sqlite::Database& db);

struct MigrationOutcome {
  std::uint32_t from_version = 0;  // user_version before the run
  std::uint32_t to_version = 0;    // user_version after it
};

// Brings the bundle's database to the latest version under the connection
// mutex. Errors: ReadOnlyBundle (without touching the connection), the errors
// of bundle::lock_connection and bundle::read_user_version, and
// MigrationFailed with the runner's text.
SvcResult<MigrationOutcome> migrate_to_latest(const BundleConnection& conn);

}  // namespace qm::migrations
