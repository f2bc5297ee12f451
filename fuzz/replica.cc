// A database file that came back from a destination, read as a verification
// reads it: the replica check, then the freshness record, both through the
// defensive read-only opener. Whatever the bytes, both answer (no crash, no
// endless query), and a freshness record read counts exactly the two tables
// with a newest change of at least 0.
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup/engine/snapshot.h"
#include "backup/engine/snapshot_checks.h"
#include "fuzz/fuzz_support.h"
#include "platform/fs.h"

int qm::fuzz::replica_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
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
