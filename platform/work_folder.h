// Where a run keeps its working files (the notebook's snapshot, spools,
// verification copies): one private folder of the program's own, never the
// shared temporary folder, so that what a killed process leaves there is
// found and removed by the next one.
//
//   <cache>/com.kestrelia.quillmark/work/        0700, the work root
//     <pid>-<started>-XXXXXX                     one run's folder or file
//     <pid>-<started>-XXXXXX.outside             a record naming a path
//                                                elsewhere that the run made
//
// <cache> is $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache;
// without either, the application data folder holds "work" instead, and
// without that too, the system's temporary folder is all there is.
//
// Each name begins with its process's identity (platform/process_identity.h).
// A run's own entries are removed when the run ends (their owners are RAII
// values); a killed run's stay until the next sweep, which every creation
// here runs first and the program runs at start-up: an entry whose process
// is no longer running is removed, and with a record, the path it names,
// when that path's own name carries the same process's tag.
//
// An entry whose name begins with anything else is not the sweep's: the
// work folder also keeps records that must outlive the process that wrote
// them, each named with a prefix of its own before the process's identity
// and finished by the part of the program that wrote it (a generation
// delete's record, "generation-delete-...", waits for this computer's next
// lease at its destination).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace qm {

// `prefix` followed by six random letters and digits (A-Z, a-z, 0-9), as
// the private temporary names of platform/fs.h end.
std::string random_name_after(std::string_view prefix);

// The work root for the current environment; nothing is created.
std::optional<std::filesystem::path> work_root();

// Removes every entry of `root` whose process is gone (see above). Failures
// are ignored: an entry that cannot go now goes at a later sweep.
void sweep_stale_work(const std::filesystem::path& root);
// The same for the current environment's work root, when it exists.
void sweep_stale_work();

// The work root, made (with the folders above it) 0700 when missing and
// swept; the system's temporary folder when there is no work root.
IoResult<std::filesystem::path> ready_work_root();

// A new private folder (0700) or file (0600) for one run's working files,
// in the work root (made 0700 when missing), after a sweep; removed when
// dropped.
IoResult<PrivateTempFolder> create_work_folder();
IoResult<PrivateTempFile> create_work_file();
// The same, naming the file with `names` (tests pass names that clash).
IoResult<PrivateTempFile> create_work_file(const TempNameSource& names);
// The names create_work_file gives: this process's tag, a dash, six random
// letters and digits.
TempNameSource work_file_names();

// Records that this process made `outside` (a path elsewhere, whose final
// name carries this process's tag), so that a sweep after this process is
// killed removes it; dropping the record forgets it.
IoResult<PrivateTempFile> record_outside_work(const std::filesystem::path& outside);

}  // namespace qm
