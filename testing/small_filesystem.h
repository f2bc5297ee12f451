// A small file system of a test's own, to run the program against a disk
// that fills: a tmpfs of a chosen size mounted on a new folder, unmounted and
// removed when the value goes. Mounting needs the superuser (as CI has it);
// where the system refuses it, `mount_small_filesystem` says why and the test
// skips with that reason.
//
// `fill()` takes every byte that is left with a file of its own (the filler),
// so the next write anywhere on the file system fails with ENOSPC; `leave(n)`
// gives back n bytes of it, rounded up to whole pages, the unit tmpfs counts
// in; `unfill()` removes it. Nothing the program writes is touched.
//
// `mount_small_filesystem_of(bytes, entries)` mounts one that holds at most
// `entries` files and folders; `fill_entries()` then takes every entry left
// with empty files of its own, so that the next file or folder made
// anywhere on it fails with ENOSPC while its bytes stay free, as on a disk
// out of inodes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qm::testing {

class SmallFilesystem {
 public:
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  SmallFilesystem(SmallFilesystem&& other) noexcept : root_(std::exchange(other.root_, {})) {}
  ~SmallFilesystem() {
    if (root_.empty()) return;
    (void)::umount2(root_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }

  // Bytes a write may still take (what statvfs tells an unprivileged writer).
  std::uint64_t available() const {
    struct statvfs st{};
    if (::statvfs(root_.c_str(), &st) != 0) return 0;
    return std::uint64_t{st.f_bavail} * st.f_frsize;
  }

  // Takes every byte left; true once a write of one more byte fails.
  bool fill() { return grow_filler(); }

  // Gives back `bytes` of the filler (at least one page), so that about that
  // much can be written again.
  bool leave(std::uint64_t bytes) {
    const std::uint64_t size = filler_size();
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t give = (bytes + page - 1) / page * page;
    return ::truncate(filler().c_str(), static_cast<off_t>(size > give ? size - give : 0)) == 0;
  }

  void unfill() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }

  // Takes every file entry left; true once making one more fails with
  // ENOSPC.
  bool fill_entries() {
    for (std::size_t n = 0;; ++n) {
      const auto name = root_ / (".entry-" + std::to_string(n));
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOSPC;
      ::close(fd);
    }
  }

 private:
  friend std::expected<SmallFilesystem, std::string> mount_small_filesystem_of(std::uint64_t,
                                                                               std::uint64_t);
  explicit SmallFilesystem(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path filler() const { return root_ / ".filler"; }

  std::uint64_t filler_size() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(filler(), ec);
    return ec ? 0 : size;
  }

  // Appends to the filler until the file system refuses a byte.
  bool grow_filler() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    std::vector<char> block(64 * 1024, 'f');
    bool full = false;
    for (std::size_t chunk = block.size(); !full;) {
      const ssize_t n = ::write(fd, block.data(), chunk);
      if (n > 0) continue;
      if (n < 0 && errno != ENOSPC) break;
      if (chunk == 1) {
        full = true;
      } else {
        chunk = 1;  // the last page may take a few bytes more
      }
    }
    ::close(fd);
    return full;
  }

  std::filesystem::path root_;
};

// A tmpfs of `bytes` (rounded up to pages) holding at most `entries` files
// and folders, its root among them (0: as many as tmpfs gives one of its
// size), on a new folder below the temporary folder, or why it could not
// be had.
inline std::expected<SmallFilesystem, std::string> mount_small_filesystem_of(
    std::uint64_t bytes, std::uint64_t entries) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-small-fs.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("no folder to mount on: " + std::string(std::strerror(errno)));
  }
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (entries > 0) options += ",nr_inodes=" + std::to_string(entries);
  if (::mount("qm-small-fs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    const std::string why = std::strerror(errno);
    std::filesystem::remove(pattern);
    return std::unexpected("a small file system cannot be mounted here (" + why + ")");
  }
  return SmallFilesystem(pattern);
}

// A tmpfs of `bytes` (rounded up to pages) on a new folder below the
// temporary folder, or why it could not be had.
inline std::expected<SmallFilesystem, std::string> mount_small_filesystem(std::uint64_t bytes) {
  return mount_small_filesystem_of(bytes, 0);
}

}  // namespace qm::testing
