#include "platform/durable_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/pause_point.h"

namespace qm {
namespace durable_replace_detail {

// The temporary file, removed when it goes unless it took the target's name.
class Temporary {
 public:
  Temporary(int folder_fd, UniqueFd fd, std::string name)
      : folder_fd_(folder_fd), fd_(std::move(fd)), name_(std::move(name)) {}
  Temporary(Temporary&& other) noexcept
      : folder_fd_(other.folder_fd_),
        fd_(std::move(other.fd_)),
        name_(std::move(other.name_)),
        renamed_(std::exchange(other.renamed_, true)) {}
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary() {
    if (!renamed_) ::unlinkat(folder_fd_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  void renamed() { renamed_ = true; }

 private:
  int folder_fd_;
  UniqueFd fd_;
  std::string name_;
  bool renamed_ = false;
};

std::unexpected<ReplaceFailure> failed(ReplaceStage stage, IoError error, std::string temp = {}) {
  return std::unexpected(ReplaceFailure{stage, std::move(error), std::move(temp)});
}

// A new file under the first free name `how` gives, with its mode.
std::expected<Temporary, ReplaceFailure> create(int folder_fd, const DurableReplace& how) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = how.temp_names();
    UniqueFd fd(::openat(folder_fd, name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, how.mode));
    if (!fd && errno == EEXIST) continue;
    if (!fd) return failed(ReplaceStage::create, IoError::last());
    Temporary temp(folder_fd, std::move(fd), std::move(name));
    if (how.mode_rule == ModeRule::exact && ::fchmod(temp.fd(), how.mode) != 0) {
      return failed(ReplaceStage::create, IoError::last(), temp.name());
    }
    return temp;
  }
  return failed(ReplaceStage::create,
                IoError::of_kind(IoErrorKind::AlreadyExists, "too many temporary files exist"));
}

IoResult<void> rename_into_place(int folder_fd, const std::string& temp, const std::string& target,
                                 WhenPresent when_present) {
  if (when_present == WhenPresent::replace) {
    if (::renameat(folder_fd, temp.c_str(), folder_fd, target.c_str()) != 0) {
      return std::unexpected(IoError::last());
    }
    return {};
  }
  if (::renameat2(folder_fd, temp.c_str(), folder_fd, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last());
  // The file system cannot rename without replacing: a link refuses an
  // existing target, then the temporary name goes.
  if (::linkat(folder_fd, temp.c_str(), folder_fd, target.c_str(), 0) != 0) {
    return std::unexpected(IoError::last());
  }
  ::unlinkat(folder_fd, temp.c_str(), 0);
  return {};
}

}  // namespace durable_replace_detail

std::expected<void, ReplaceFailure> durable_replace(const DurableReplace& how,
                                                    std::string_view bytes) {
  const UniqueFd folder(::open(how.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return durable_replace_detail::failed(ReplaceStage::open_folder, IoError::last());
  return durable_replace_at(folder.get(), how, bytes);
}

std::expected<void, ReplaceFailure> durable_replace_at(int folder_fd, const DurableReplace& how,
                                                       std::string_view bytes) {
  using namespace durable_replace_detail;
  auto temp = create(folder_fd, how);
  if (!temp) return std::unexpected(std::move(temp.error()));
  // A file system without locks leaves it unlocked: the lock only asks a
  // sweep that honours it to wait.
  if (how.locked_while_written) (void)::flock(temp->fd(), LOCK_EX | LOCK_NB);
  if (auto written = write_all(temp->fd(), bytes); !written) {
    return failed(ReplaceStage::write, std::move(written.error()), temp->name());
  }
  if (auto synced = fsync_fd(temp->fd()); !synced) {
    return failed(ReplaceStage::sync, std::move(synced.error()), temp->name());
  }
  if (!how.paused_before_rename.empty()) pause_point(how.paused_before_rename);
  if (auto placed = rename_into_place(folder_fd, temp->name(), how.file_name, how.when_present);
      !placed) {
    return failed(ReplaceStage::rename, std::move(placed.error()), temp->name());
  }
  temp->renamed();
  // The rename is durable only once the folder's entry is on disk too.
  if (auto synced = fsync_folder_fd(folder_fd); !synced) {
    return failed(ReplaceStage::sync_folder, std::move(synced.error()), temp->name());
  }
  return {};
}

}  // namespace qm
