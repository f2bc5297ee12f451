#include <fcntl.h>
#include <unistd.h>

#include "backup/objects/object_layout.h"
#include "backup/transport/folder_files.h"
#include "backup/transport/folder_segments.h"
#include "platform/folder_listing.h"
#include "platform/owned_temp.h"

namespace qm::filesystem {
namespace folder_sweep_detail {

// Deeper than any key of ours below a layout folder (a bundle file's own
// path adds its folders); a deeper tree is left as it is.
constexpr int kMaxDepth = 16;

// Sweeps the folder `fd` (borrowed) and the folders below it, `depth_left`
// levels deep; answers whether it is left empty. Only names are read: a
// file is examined only when its name is a temporary one.
bool sweep_folder(int fd, int depth_left) {
  auto entries = list_folder_kinds(fd);
  if (!entries) return false;
  std::size_t left = entries->size();
  for (const FolderEntry& entry : *entries) {
    bool removed = false;
    if (entry.kind == FolderEntry::Kind::Folder) {
      if (depth_left == 0) continue;
      auto child = open_folder_at(fd, entry.name);
      // A folder that a writer fills meanwhile is not removed.
      removed = child && sweep_folder(child->get(), depth_left - 1) &&
                ::unlinkat(fd, entry.name.c_str(), AT_REMOVEDIR) == 0;
    } else if (entry.kind == FolderEntry::Kind::File) {
      removed = owned_temp::is_stale(entry.name, kObjectTempPrefix) &&
                ::unlinkat(fd, entry.name.c_str(), 0) == 0;
    }
    if (removed) --left;
  }
  return left == 0;
}

}  // namespace folder_sweep_detail

void sweep_killed_writes(int root_fd) {
  using namespace folder_sweep_detail;
  owned_temp::sweep(root_fd, kObjectTempPrefix);
  for (std::string_view name : object_layout::kFolders) {
    const std::string folder(name);
    auto fd = open_folder_at(root_fd, folder);
    if (fd && sweep_folder(fd->get(), kMaxDepth)) {
      (void)::unlinkat(root_fd, folder.c_str(), AT_REMOVEDIR);
    }
  }
}

}  // namespace qm::filesystem
