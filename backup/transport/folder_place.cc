#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_files.h"
#include "backup/transport/folder_segments.h"

namespace qm::filesystem {

IoResult<UniqueFd> open_root(const std::filesystem::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return fd;
}

IoResult<UniqueFd> open_folder_at(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int code = errno;
  // Linux answers ENOTDIR for a link opened as a folder without following
  // it; name it for what it is, so that every link on a key's way reads the
  // same.
  struct stat st{};
  if (code == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return std::unexpected(IoError::from_errno(ELOOP));
  }
  return std::unexpected(IoError::from_errno(code));
}

std::vector<std::string> segments_of(const ObjectKey& key) {
  std::vector<std::string> out;
  std::string_view rest = key.text();
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    out.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  out.emplace_back(rest);
  return out;
}

IoResult<ObjectPlace> locate(int root_fd, const ObjectKey& key) {
  auto segments = segments_of(key);
  ObjectPlace place{UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)), std::move(segments.back())};
  if (!place.folder) return std::unexpected(IoError::last());
  segments.pop_back();
  for (const auto& segment : segments) {
    auto next = open_folder_at(place.folder.get(), segment);
    if (!next) return std::unexpected(std::move(next.error()));
    place.folder = std::move(*next);
  }
  return place;
}

void remove_emptied_folders(int root_fd, const ObjectKey& key) {
  auto names = segments_of(key);
  names.pop_back();
  // folders[i] holds names[i]; folders[0] is a copy of the root.
  std::vector<UniqueFd> folders;
  folders.emplace_back(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!folders.back()) return;
  for (const auto& name : names) {
    auto next = open_folder_at(folders.back().get(), name);
    if (!next) break;
    folders.push_back(std::move(*next));
  }
  // Only the folders actually reached; a removal fails harmlessly on one
  // that is not empty (or was swapped for something else meanwhile).
  for (std::size_t depth = folders.size() - 1; depth > 0; --depth) {
    if (::unlinkat(folders[depth - 1].get(), names[depth - 1].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

std::string io_failure(const IoError& error) {
  if (error.code == 0) return std::string(error.kind_text());
  return svc_error::concat(error.kind_text(), " (os error ", error.code, ")");
}

SvcFileError unavailable(const IoError& error) {
  return svc_error::DestinationUnavailable{io_failure(error), error.kind()};
}

}  // namespace qm::filesystem
