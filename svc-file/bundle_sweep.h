// Sweeping what killed work left in a bundle: the temporary files the program
// itself writes before it moves them into place. A kill between the two
// leaves them behind for good (a blob's as large as its import, a repair's a
// whole database copy), so the open sweeps them, under the bundle's lock,
// before anything else can write there.
//
// Only the names the program makes are touched, and only regular files:
//   blobs/sha256/.tmpXXXXXX            a blob put (XXXXXX: six letters or digits)
//   .archive/.tmpXXXXXX                a sidecar archive being written
//   <copy name>.tmp-<pid>-<nanos>-<n>  a database copy being written beside
//                                      the database (the repair's
//                                      "notebook.db.bak-repair", a rollback
//                                      copy), with its "-journal"
// A side folder that is a link is not entered. Failures are ignored: a file
// that cannot go is tried again at the next open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qm::bundle {

// Sweeps the bundle at `root` (its lock held); answers how many files went.
std::uint64_t sweep_temporary_files(const std::filesystem::path& root);

// Removes from `folder` every regular file whose name starts with `prefix`
// and holds ".tmp-" after it (a database copy's temporary name and its
// journal). Answers how many went.
std::uint64_t sweep_temporary_copies(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace qm::bundle
