#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "backup/transport/folder_files.h"
#include "backup/transport/folder_segments.h"
#include "platform/text.h"

namespace qm::filesystem {
namespace folder_walk_detail {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

void add_if_listed(std::string_view path, std::uint64_t size, std::string_view prefix,
                   std::vector<ObjectMeta>& out) {
  std::string key = to_lossy_utf8(path);
  if (!key.starts_with(prefix) || object_key::fault(key)) return;
  out.push_back({std::move(key), std::nullopt, size});
}

// Walks the folder `dir` (owned), whose path from the root is `path` (empty
// for the root, else ending in "/").
SvcResult<void> walk(UniqueFd dir, const std::string& path, std::string_view prefix,
                     std::vector<ObjectMeta>& out) {
  OpenDir listing(::fdopendir(dir.get()));
  if (!listing) return std::unexpected(unavailable(IoError::last()));
  dir.release();
  const int fd = ::dirfd(listing.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(unavailable(IoError::last()));
      return {};
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto child = open_folder_at(fd, name);
      if (!child) {
        // A folder that vanished (or was swapped for a link) meanwhile.
        if (child.error().code == ENOENT || child.error().code == ELOOP) continue;
        return std::unexpected(unavailable(child.error()));
      }
      if (auto walked = walk(std::move(*child), path + name + "/", prefix, out); !walked) {
        return walked;
      }
    } else if (S_ISREG(st.st_mode)) {
      add_if_listed(path + name, static_cast<std::uint64_t>(st.st_size), prefix, out);
    }
  }
}

}  // namespace folder_walk_detail

SvcResult<void> walk_objects(int root_fd, std::string_view prefix, std::vector<ObjectMeta>& out) {
  using namespace folder_walk_detail;
  UniqueFd root(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(unavailable(IoError::last()));
  return walk(std::move(root), "", prefix, out);
}

}  // namespace qm::filesystem
