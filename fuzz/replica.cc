// A database file that came back from a destination, read as a verification
// reads it: the replica check, then the freshness record, both through the
// defensive read-only opener. Whatever the bytes, both answer (no crash, no
// endless query), and a freshness record read counts exactly the two tables
// with a newest change of at least 0.
//
// SQLite (3.40) allocates and zeroes the length a damaged record claims
// before it finds the record's pages missing: a fixed cost for each open,
// set by SQLite's own length limit and not by the file, that takes seconds
// under the sanitizers. The target caps SQLite's heap so that such a record
// fails at once and the run explores the checks instead of the zeroing.
#include <fcntl.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup/engine/snapshot.h"
#include "backup/engine/snapshot_checks.h"
#include "fuzz/fuzz_support.h"
#include "platform/fs.h"

namespace qm::fuzz::replica_fuzz {
// Far above what the checks need for a real notebook's database of the
// sizes the seeds hold, far below a damaged record's claim.
constexpr sqlite3_int64 kSqliteHeapCap = sqlite3_int64{16} << 20;
}  // namespace qm::fuzz::replica_fuzz

int qm::fuzz::replica_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  static const bool heap_capped = sqlite3_hard_heap_limit64(kSqliteHeapCap) >= 0;
  fuzz::expect(heap_capped, "SQLite's heap can be capped");
  const std::filesystem::path path = fuzz::scratch_folder() / "replica.db";
  {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    fuzz::expect(static_cast<bool>(file) && write_all(file.get(), fuzz::as_text(data, size)),
                 "the scratch file can be written");
  }
  (void)snapshot::verify_replica(path, 18);
  if (auto freshness = snapshot::read_freshness(path)) {
    fuzz::expect(freshness->expected_row_counts.size() == 2 &&
                     freshness->expected_row_counts.contains("nodes") &&
                     freshness->expected_row_counts.contains("canvas_instances"),
                 "a freshness record counts the two tables");
    fuzz::expect(freshness->max_updated_at >= 0, "the newest change is never below 0");
  }
  return 0;
}
