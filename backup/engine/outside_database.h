// The one way the engine opens a database file that did not come from the
// open notebook: the snapshot it has just written, a copy downloaded from a
// destination, a restored file. Such a file is outside input — anyone with
// access to the destination could have crafted it — so it is opened
// read-only and defensively:
//   - SQLITE_OPEN_NOFOLLOW: a path that is a link is refused;
//   - trusted_schema off: views and triggers of the file cannot call
//     functions with side effects;
//   - SQLITE_DBCONFIG_DEFENSIVE: nothing can corrupt the file by hand
//     (writable_schema, shadow tables), even through a bug elsewhere;
//   - extensions cannot be loaded.
// Opening does not read the file: a file that is not a database is noticed
// by the first statement, with SQLite's own text.
#pragma once

#include <filesystem>

#include "svc-file/sqlite.h"

namespace qm::snapshot {

sqlite::Result<sqlite::Database> open_outside_database(const std::filesystem::path& path);

}  // namespace qm::snapshot
