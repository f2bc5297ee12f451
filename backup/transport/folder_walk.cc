#include <cerrno>

#include "backup/transport/folder_files.h"
#include "backup/transport/folder_segments.h"
#include "platform/folder_listing.h"
#include "platform/text.h"

namespace qm::filesystem {
namespace folder_walk_detail {

void add_if_listed(std::string_view path, std::uint64_t size, std::string_view prefix,
                   std::vector<ObjectMeta>& out) {
  std::string key = to_lossy_utf8(path);
  if (!key.starts_with(prefix) || object_key::fault(key)) return;
  out.push_back({std::move(key), std::nullopt, size});
}

// Walks the folder `fd` (borrowed), whose path from the root is `path`
// (empty for the root, else ending in "/").
SvcResult<void> walk(int fd, const std::string& path, std::string_view prefix,
                     std::vector<ObjectMeta>& out) {
  auto entries = list_folder(fd);
  if (!entries) return std::unexpected(unavailable(entries.error()));
  for (const FolderEntry& entry : *entries) {
    if (entry.kind == FolderEntry::Kind::Folder) {
      auto child = open_folder_at(fd, entry.name);
      if (!child) {
        // A folder that vanished (or was swapped for a link) meanwhile.
        if (child.error().code == ENOENT || child.error().code == ELOOP) continue;
        return std::unexpected(unavailable(child.error()));
      }
      if (auto walked = walk(child->get(), path + entry.name + "/", prefix, out); !walked) {
        return walked;
      }
    } else if (entry.kind == FolderEntry::Kind::File) {
      // A write's temporary file, live or left by a killed write, is no
      // object: it is skipped before its name is judged as a key.
      if (entry.name.starts_with(kObjectTempPrefix)) continue;
      add_if_listed(path + entry.name, entry.size, prefix, out);
    }
  }
  return {};
}

}  // namespace folder_walk_detail

SvcResult<void> walk_objects(int root_fd, std::string_view prefix, std::vector<ObjectMeta>& out) {
  return folder_walk_detail::walk(root_fd, "", prefix, out);
}

}  // namespace qm::filesystem
