// Temporary file names that say whose they are, so that a writer can sweep
// the leftovers of its own killed writes without ever removing a file that
// a live writer is still filling:
//
//   <prefix><pid>-<started>-<machine>-XXXXXX
//
// <pid>-<started> is the writing process's identity
// (platform/process_identity.h), so that a later process given the same id
// is not mistaken for the writer; <machine> the first 12 characters of this
// computer's identity ("local" when it has none), XXXXXX six random letters
// and digits. A name of this computer whose process is gone is stale; a name
// of another computer (a shared folder), of a live process, or made where
// the computer had no identity never is.
//
// Each writer has a prefix of its own, ending in '-'. Those of temporary
// files begin with kFilePrefixStart, so that whatever lists a folder tells
// the program's temporary files from the user's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process_identity.h"

namespace qm::owned_temp {

inline constexpr std::string_view kFilePrefixStart = ".quillmark-tmp-";

// What every name of this process under `prefix` begins with: the name
// less its six random characters.
std::string stem(std::string_view prefix);
// The same for the process `maker` of this computer.
std::string stem(std::string_view prefix, const ProcessIdentity& maker);
// A fresh name of this process under `prefix`.
std::string name(std::string_view prefix);

// Whether `file_name` is a name under `prefix` made on this computer by a
// process that has ended.
bool is_stale(std::string_view file_name, std::string_view prefix);

// Whether this computer has an identity to tell its names by: without one
// no name made here is ever stale, so nothing written under one is ever
// swept or finished.
bool knows_this_computer();

// Removes the regular files of the open folder `dir_fd` (borrowed) whose
// names are stale under `prefix`; links and folders are left alone and
// failures are ignored (a leftover goes at the next sweep).
void sweep(int dir_fd, std::string_view prefix);

// The same for every writer's prefix of temporary files at once (each name
// of kFilePrefixStart, a kind and a '-'), in `folder`: the program's
// start-up sweep of the folder its own small files are saved in, for the
// leftovers of a kind that is not saved again soon.
void sweep_every_kind(const std::filesystem::path& folder);

}  // namespace qm::owned_temp
