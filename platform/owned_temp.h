// Temporary file names that say whose they are, so that a writer can sweep
// the leftovers of its own killed writes without ever removing a file that
// a live writer is still filling:
//
//   <prefix><machine>-<pid>-<start>-<6 random letters and digits>
//
// `machine` is the first 8 hexadecimal digits of this computer's machine id
// (the same across restarts), `pid` the writing process and `start` its
// start time in clock ticks since boot, so that a later process given the
// same id is not mistaken for the writer. A name of this computer whose
// process is gone is stale; a name of another computer (a shared folder) or
// of a live process never is.
#pragma once

#include <string>
#include <string_view>

namespace qm::owned_temp {

// A fresh name of this process under `prefix`.
std::string name(std::string_view prefix);

// What every name of this process under `prefix` begins with, for a maker
// of temporary files that adds the six random characters itself
// (create_temp_file).
std::string stem(std::string_view prefix);

// Whether `file_name` is a name of `prefix` made on this computer by a
// process that has ended.
bool is_stale(std::string_view file_name, std::string_view prefix);

// Removes the regular files of the open folder `dir_fd` (borrowed) whose
// names are stale under `prefix`; links and folders are left alone and
// failures are ignored (a leftover goes at the next sweep).
void sweep(int dir_fd, std::string_view prefix);

}  // namespace qm::owned_temp
