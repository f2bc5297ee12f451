// The entries of an open folder, each with its kind and size as lstat sees
// them (a link is neither a file nor a folder). The listing reads through a
// descriptor of its own, opened afresh on the folder: the caller's
// descriptor may be one that cannot be read, and a descriptor duplicated
// from it would share its read position, so that a second listing through
// the same folder would see nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace qm {

struct FolderEntry {
  enum class Kind { File, Folder, Other };
  std::string name;
  Kind kind = Kind::Other;
  std::uint64_t size = 0;  // of a file; 0 for the rest
};

// Every entry of the folder `dir_fd` (borrowed) but "." and "..". An entry
// gone before it could be examined is left out; a folder that cannot be
// opened or read is an error.
IoResult<std::vector<FolderEntry>> list_folder(int dir_fd);

// The same without sizes (all 0), each kind as the folder itself records
// it, so that a walk over many files reads only the folders: an entry is
// examined only where the file system records no kind.
IoResult<std::vector<FolderEntry>> list_folder_kinds(int dir_fd);

}  // namespace qm
