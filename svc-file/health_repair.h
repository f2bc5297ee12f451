// Repair of an open notebook: recounts blob references, removes content files
// that no blob row names, and vacuums the database, as a plan asks.
//
// A repair first makes sure it is safe: the database must pass its full
// integrity check, and a planned vacuum must fit on the volume. Then, before
// anything changes, it writes a checked copy of the database to
// "notebook.db.bak-repair" beside it. A plan with nothing to do writes no copy.
// Refusals are answers (`RepairOutcome`); anything else that stops a repair is
// an error, and the steps finished before it stay done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "svc-file/bundle_connection.h"

namespace qm {

// What to repair, in the order the steps run.
struct RepairPlan {
  bool recompute_refcounts = false;
  bool remove_orphan_files = false;
  bool vacuum = false;
};

// Where the repair works; all three are given by the caller.
struct RepairPaths {
  std::filesystem::path database;  // the bundle's "notebook.db"
  // The bundle's "blobs" folder, inside the bundle's canonical root. The
  // sweep walks to it from that root and deletes nothing reached through a
  // link: a linked "blobs" or "sha256" is never swept.
  std::filesystem::path blobs_root;
  std::filesystem::path backup;  // the bundle's "notebook.db.bak-repair"
};

// A repair that ran to its end.
struct RepairCompleted {
  std::uint64_t backup_bytes = 0;  // size of the checked copy; 0 when none was made
  std::uint64_t refcounts_corrected = 0;
  std::uint64_t orphan_files_removed = 0;
  bool vacuumed = false;
  friend bool operator==(const RepairCompleted&, const RepairCompleted&) = default;
};

// Why a repair declined to start changing things. Nothing but, for
// `BackupFailed`, the copy's path has been touched.
namespace repair_refused {
// The full integrity check gave a finding; `detail` is its text.
struct IntegrityFailure {
  std::string detail;
  friend bool operator==(const IntegrityFailure&, const IntegrityFailure&) = default;
};
// The checked copy could not be made; `detail` is the error's display text.
struct BackupFailed {
  std::string detail;
  friend bool operator==(const BackupFailed&, const BackupFailed&) = default;
};
// A vacuum was planned and the volume has less free space than the database.
struct InsufficientSpace {
  std::uint64_t required_bytes = 0;
  std::uint64_t available_bytes = 0;
  friend bool operator==(const InsufficientSpace&, const InsufficientSpace&) = default;
};
}  // namespace repair_refused

using RepairOutcome = std::variant<RepairCompleted, repair_refused::IntegrityFailure,
                                   repair_refused::BackupFailed, repair_refused::InsufficientSpace>;

namespace health {

inline constexpr std::string_view kRepairBackupName = "notebook.db.bak-repair";

// The reason word of a refusal ("integrity_failure", "backup_failed",
// "insufficient_space"); empty for a completed repair.
std::string_view refusal_reason(const RepairOutcome& outcome);

// Runs `plan` on the notebook behind `connection` (the bundle's slot: empty
// when the database is unavailable). `expected_version` is the schema version
// the copy must carry. `clock` dates the `deleted_at` mark of blobs whose
// count falls to 0; `free_space_fn` reads the free space of the database's
// volume, for the vacuum's precondition and the copy's disk-full message.
//
// Errors: the connection lock's error; `ReadOnlyBundle` for a recount, sweep
// or vacuum of a read-only notebook; `Sqlite` for a database failure (a
// failed recount is rolled back); `BackupIo` with the step "repair" when a
// blob folder cannot be listed; `Sqlite` "notebook db unavailable" for an
// empty slot.
SvcResult<RepairOutcome> repair(const std::optional<BundleConnection>& connection,
                                const RepairPaths& paths, std::uint32_t expected_version,
                                const RepairPlan& plan, const Clock& clock = system_clock(),
                                const FreeSpaceFn& free_space_fn = free_space);

// The entries of folder `dir` in ascending byte order of their names. A path
// that cannot be examined or is not a folder (links followed) gives an empty
// list; a listing that cannot be started gives `BackupIo` with the step
// "repair"; entries that cannot be read are left out.
SvcResult<std::vector<std::filesystem::path>> list_dir_sorted(const std::filesystem::path& dir);

}  // namespace health
}  // namespace qm
