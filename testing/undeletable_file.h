// A file that nobody can delete for as long as the value lives, as a failing
// disk, a read-only share or a file locked by another program leaves it: the
// file system's immutable attribute (what chattr +i sets), which holds for
// the superuser too; where that cannot be set (no CAP_LINUX_IMMUTABLE, a
// file system without it) and the tests do not run as the superuser, its
// folder made read-only instead. `made()` says whether either took; a test
// skips when neither did.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace qm::testing {

class UndeletableFile {
 public:
  explicit UndeletableFile(std::filesystem::path path) : path_(std::move(path)) {
    if (set_immutable(true)) {
      how_ = How::immutable;
    } else if (::geteuid() != 0 && ::chmod(path_.parent_path().c_str(), 0555) == 0) {
      how_ = How::read_only_folder;
    }
  }
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;
  ~UndeletableFile() { release(); }

  bool made() const { return how_ != How::none; }

  // Deletable again.
  void release() {
    if (how_ == How::immutable) (void)set_immutable(false);
    if (how_ == How::read_only_folder) (void)::chmod(path_.parent_path().c_str(), 0755);
    how_ = How::none;
  }

 private:
  enum class How { none, immutable, read_only_folder };

  bool set_immutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path path_;
  How how_ = How::none;
};

}  // namespace qm::testing
