// The walk of the bundle folders: regular files only, every folder opened
// below the one before it without following a link, so that neither a link
// nor what it points to is ever backed up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "backup/engine/upload.h"
#include "backup/objects/errors/backup.h"
#include "platform/text.h"

namespace qm::backup_run {
namespace upload_walk_detail {

namespace fs = std::filesystem;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

SvcFileError plan_failure(const IoError& error) {
  return svc_error::BackupIo{"plan", error.display()};
}

// Opens a folder at `dir_fd` without following a link to it.
IoResult<UniqueFd> open_folder(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return fd;
}

// The key of the file `name` in the folder whose key is `folder_key`; none
// when a name is not UTF-8 or the key breaks the key rules.
std::optional<std::string> file_key(const std::string& folder_key, std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string key = folder_key + "/" + std::string(name);
  if (object_key::fault(key)) return std::nullopt;
  return key;
}

class Walk {
 public:
  Walk(const fs::path& root, BundleListing& listing) : root_(root), listing_(listing) {}

  // Lists the open folder `dir` (owned), whose key is `folder_key` and whose
  // path below the root is `relative`.
  SvcResult<void> folder(UniqueFd dir, const std::string& folder_key, const fs::path& relative) {
    OpenDir listing(::fdopendir(dir.get()));
    if (!listing) return std::unexpected(plan_failure(IoError::last()));
    dir.release();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(plan_failure(IoError::last()));
        return {};
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto walked = this->entry(::dirfd(listing.get()), name, folder_key, relative); !walked) {
        return walked;
      }
    }
  }

 private:
  SvcResult<void> entry(int dir_fd, const std::string& name, const std::string& folder_key,
                        const fs::path& relative) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return skip();
    if (S_ISDIR(st.st_mode)) return subfolder(dir_fd, name, folder_key, relative);
    if (!S_ISREG(st.st_mode)) return skip();
    auto key = file_key(folder_key, name);
    if (!key) return skip();
    listing_.files.push_back(
        {std::move(*key), root_ / relative / name, static_cast<std::uint64_t>(st.st_size)});
    return {};
  }

  SvcResult<void> subfolder(int dir_fd, const std::string& name, const std::string& folder_key,
                            const fs::path& relative) {
    if (!is_valid_utf8(name)) return skip();
    auto child = open_folder(dir_fd, name.c_str());
    if (!child) {
      // Gone, or swapped for a link, since it was listed.
      if (child.error().code == ENOENT || child.error().code == ELOOP ||
          child.error().code == ENOTDIR) {
        return skip();
      }
      return std::unexpected(plan_failure(child.error()));
    }
    return folder(std::move(*child), folder_key + "/" + name, relative / name);
  }

  SvcResult<void> skip() {
    listing_.skipped = saturating_add(listing_.skipped, 1);
    return {};
  }

  const fs::path& root_;
  BundleListing& listing_;
};

}  // namespace upload_walk_detail

SvcResult<void> walk_bundle_folder(const std::filesystem::path& root,
                                   const std::filesystem::path& folder, std::string_view prefix,
                                   BundleListing& listing) {
  using namespace upload_walk_detail;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(plan_failure(IoError::last()));
  }
  if (S_ISLNK(st.st_mode)) {
    listing.skipped = saturating_add(listing.skipped, 1);
    return {};
  }
  auto dir = open_folder(AT_FDCWD, folder.c_str());
  if (!dir) return std::unexpected(plan_failure(dir.error()));
  return Walk(root, listing).folder(std::move(*dir), std::string(prefix), fs::path());
}

SvcResult<BundleListing> list_bundle_files(const std::filesystem::path& root) {
  BundleListing listing;
  for (std::string_view name : kBundleFolders) {
    const std::filesystem::path folder = root / name;
    if (auto walked = walk_bundle_folder(folder, folder, name, listing); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  return listing;
}

}  // namespace qm::backup_run
