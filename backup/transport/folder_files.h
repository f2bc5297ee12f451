// The file work of a folder destination: keys mapped to files under the
// destination folder, the one writer of object files, the walk that lists
// them, the guard that keeps a destination out of a notebook bundle, and the
// text an io failure shows.
//
// A key never leads outside the folder: the folder itself is opened as
// given (the user may name a link), then each segment of a key is opened
// without following links. A link met on the way is refused with ELOOP
// ("filesystem loop or indirection limit (e.g. symlink loop) (os error 40)")
// and never followed; the walk skips links altogether.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/objects/byte_stream.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "backup/transport/folder_write_out.h"
#include "errors/error.h"
#include "platform/fs.h"

namespace qm::filesystem {

// The folder that holds a key's object, open, and the object's name in it.
struct ObjectPlace {
  UniqueFd folder;
  std::string name;
};

// Opens the destination folder, following a link that names it.
IoResult<UniqueFd> open_root(const std::filesystem::path& root);
// Opens the folders of `key` below `root_fd`, none of them through a link.
IoResult<ObjectPlace> locate(int root_fd, const ObjectKey& key);

// Removes the folders on `key`'s way that are empty, deepest first, up to
// but not including the root, and stops at the first that is not (or cannot
// be removed): a deleted generation leaves no empty folders behind. No link
// is followed on the way. Best effort: the object's delete has already
// succeeded, and a folder left behind harms nothing.
void remove_emptied_folders(int root_fd, const ObjectKey& key);

// How the temporary file of an object write begins: its name says which
// process of which computer writes it (platform/owned_temp.h), so that the
// leftovers of a killed write are told from a live write's file.
inline constexpr std::string_view kObjectTempPrefix = ".quillmark-tmp-object-";

// What killed writes and deletes of this computer's processes left in the
// folders the program writes objects into: the top of the destination and
// every folder below the layout's folders (backup/objects/object_layout.h),
// never through a link. The temporary files whose writer has ended go
// (owned_temp::is_stale: a live writer's and another computer's stay), and
// so do the folders below the layout's that are empty, the layout's own
// included, which a delete killed between its last object and its folder
// left. Nothing outside the layout is looked at: the user's own files and
// folders beside it stay, empty or not. Only names are read, so the walk
// costs one listing per folder. A folder a writer fills meanwhile stays
// (its removal fails), and a writer whose folder goes makes it again.
// Failures are ignored: what stays goes at a later sweep.
void sweep_killed_writes(int root_fd);

// Writes the object `key` below the open folder `root_fd` from `reader`,
// which must deliver exactly `declared_length` bytes: the missing folders on
// the way are made, the bytes go to a private temporary file (0600, named
// kObjectTempPrefix and its writer) beside the target
// (0600), written out to the disk as it fills (folder_write_out.h, through
// `disk`) and flushed at its end, then renamed over the target, and the
// folder (with every folder made on the way) is flushed after it. Failures:
//   BackupIo "read" {the reader's failure kind}: the reader failed;
//   BackupIo "write" "{n} bytes arrived, not the {d} declared": another
//     length arrived (reading stops at the first read past the declared
//     length, whose bytes are counted);
//   DestinationUnavailable {io_failure}: any file step failed.
// A failure leaves the target as it was and removes the temporary file. A
// folder on the way that an emptying delete removes just as the write
// enters it is made again. Once the temporary file exists, still empty, the
// write passes the pause point "folder_object.temp_made." and the key's
// layout folder ("generations", "snapshots", "blobs", "attachments",
// "settings" for ".settings") or "top" for a key without a folder.
// `finish`, when given, is called with the complete temporary file before
// it is flushed and renamed (to label it, say); its failure fails the write
// as a file step. `written`, when given, is told the count of the body's
// bytes handed to the temporary file so far (what the volume's free space
// already counts) each time it grows, the last time with every byte.
using FinishObjectFile = std::function<IoResult<void>(int fd)>;
using WrittenBytes = std::function<void(std::uint64_t written)>;
SvcResult<void> write_object_file(int root_fd, const ObjectKey& key, ByteReader& reader,
                                  std::uint64_t declared_length,
                                  const FinishObjectFile& finish = {},
                                  const WrittenBytes& written = {},
                                  DiskWrites& disk = system_disk());

// Appends every file below the open folder `root_fd` whose key (its path
// from the root, each name as UTF-8 with ill-formed bytes replaced) begins
// with `prefix` and passes ObjectKey::parse, in the order the folders list
// them. Links are skipped whatever they point to, as are entries that
// vanish or cannot be examined; a folder that cannot be listed is
// DestinationUnavailable. A temporary file of an object write (named
// kObjectTempPrefix and its writer), a live one or what a killed write
// left, is never an object and is skipped wherever it lies.
SvcResult<void> walk_objects(int root_fd, std::string_view prefix, std::vector<ObjectMeta>& out);

// BackupDestinationInsideNotebook when `path`, or the nearest of its
// ancestors that exists, lies inside a notebook bundle (a folder holding the
// files "format.json" and "notebook.db"), links resolved. Every doubt (an
// empty path, nothing that can be examined) passes.
SvcResult<void> ensure_outside_notebook(const std::filesystem::path& path);

// The text DestinationUnavailable carries for a failed file step: the
// failure's category and its system code, "permission denied (os error 13)",
// or the category alone for a failure without a code. Names no path.
std::string io_failure(const IoError& error);

// DestinationUnavailable with io_failure's text and the failure's kind: the
// error of every failed file step of a folder destination.
SvcFileError unavailable(const IoError& error);

}  // namespace qm::filesystem
