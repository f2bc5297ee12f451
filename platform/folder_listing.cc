#include "platform/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace qm {
namespace folder_listing_detail {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

FolderEntry::Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FolderEntry::Kind::File;
  if (S_ISDIR(mode)) return FolderEntry::Kind::Folder;
  return FolderEntry::Kind::Other;
}

FolderEntry::Kind kind_of_type(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FolderEntry::Kind::File;
    case DT_DIR:
      return FolderEntry::Kind::Folder;
    default:
      return FolderEntry::Kind::Other;
  }
}

// Every entry of `dir_fd` but "." and ".."; with `sized`, each examined for
// its kind and size, else examined only when its type is not recorded.
IoResult<std::vector<FolderEntry>> list_entries(int dir_fd, bool sized) {
  UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return std::unexpected(IoError::last());
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own.get()));
  if (!dir) return std::unexpected(IoError::last());
  const int fd = own.release();  // now the listing's
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last());
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!sized && entry->d_type != DT_UNKNOWN) {
      entries.push_back({std::string(name), kind_of_type(entry->d_type), 0});
      continue;
    }
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const FolderEntry::Kind kind = kind_of(st.st_mode);
    const std::uint64_t size =
        kind == FolderEntry::Kind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
    entries.push_back({std::string(name), kind, sized ? size : 0});
  }
}

}  // namespace folder_listing_detail

IoResult<std::vector<FolderEntry>> list_folder(int dir_fd) {
  return folder_listing_detail::list_entries(dir_fd, true);
}

IoResult<std::vector<FolderEntry>> list_folder_kinds(int dir_fd) {
  return folder_listing_detail::list_entries(dir_fd, false);
}

}  // namespace qm
