#include "svc-file/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/text.h"
#include "svc-file/bundle_paths.h"
#include "svc-file/errors/notebook.h"
#include "toolkit/log.h"

namespace qm {
namespace lock_detail {

constexpr std::string_view kTarget = "quillmark_svc_file::lock";

// flock, retried when a signal interrupts it.
int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace lock_detail

namespace lock {
namespace lock_detail {

using namespace qm::lock_detail;

// A lock file replaced this many times in a row while being locked is
// someone's doing, not a race to wait out.
constexpr int kLockAttempts = 8;

SvcFileError open_failed(IoError error) {
  return svc_error::NotebookIo{"open_lock_file", std::move(error)};
}

// The lock file inside `folder`, created when missing; a link there is
// refused (ELOOP) rather than followed, so nothing is created at its target.
SvcResult<UniqueFd> open_lock_file(int folder) {
  const std::string name(kLockFileName);
  UniqueFd file(
      ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(open_failed(IoError::last()));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(open_failed(IoError::last()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(open_failed(IoError::other("the lock file is not a regular file")));
  }
  return file;
}

// Whether `file` is still the file that `folder` names `.quillmark.lock`. A
// lock taken on a file that was deleted or replaced between its open and
// its lock guards nothing: another opener would lock the new file.
bool still_the_lock_file(int folder, int file) {
  const std::string name(kLockFileName);
  struct stat held{};
  struct stat named{};
  if (::fstat(file, &held) != 0) return false;
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

SvcFileError lock_refused(int err) {
  if (err == EWOULDBLOCK) return svc_error::NotebookLocked{std::nullopt};
  return svc_error::NotebookIo{"try_lock_exclusive", IoError::from_errno(err)};
}

// Opens and locks the lock file in `folder`, again when it was replaced
// meanwhile.
SvcResult<UniqueFd> lock_the_lock_file(int folder) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    auto file = open_lock_file(folder);
    if (!file) return file;
    if (flock_retrying(file->get(), LOCK_EX | LOCK_NB) != 0) {
      return std::unexpected(lock_refused(errno));
    }
    if (still_the_lock_file(folder, file->get())) return file;
    // Closing lets go of the lock on the file that is no longer there.
  }
  return std::unexpected(svc_error::NotebookIo{
      "try_lock_exclusive", IoError::other("the lock file kept being replaced")});
}

// Locks the bundle folder itself: a folder cannot be swapped for another
// under the same open descriptor, so this lock holds even when the lock
// file is deleted while held. A file system that cannot lock a folder
// leaves it to the lock file (an empty descriptor then).
SvcResult<UniqueFd> lock_the_folder(UniqueFd folder) {
  if (flock_retrying(folder.get(), LOCK_EX | LOCK_NB) == 0) return folder;
  if (errno == EWOULDBLOCK) return std::unexpected(svc_error::NotebookLocked{std::nullopt});
  return UniqueFd();
}

}  // namespace lock_detail

SvcResult<BundleLock> acquire_bundle_lock(const std::filesystem::path& bundle, const Clock& clock) {
  using namespace qm::lock_detail;
  using namespace lock_detail;
  // Links to the folder are followed: a bundle may be reached through one.
  UniqueFd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(open_failed(IoError::last()));
  auto file = lock_the_lock_file(folder.get());
  if (!file) return std::unexpected(std::move(file.error()));
  auto locked_folder = lock_the_folder(std::move(folder));
  if (!locked_folder) return std::unexpected(std::move(locked_folder.error()));

  const auto last = bundle::last_component(bundle);
  std::string basename = last ? to_lossy_utf8(*last) : "<unnamed>";
  log::event(log::Level::Info, kTarget,
             {{"event", "notebook_lock_acquired"}, {"basename", basename}});
  return BundleLock(bundle / kLockFileName, std::move(basename), clock.now_monotonic(),
                    std::move(*file), std::move(*locked_folder), clock);
}

}  // namespace lock

BundleLock& BundleLock::operator=(BundleLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    basename_ = std::move(other.basename_);
    notebook_id_ = std::move(other.notebook_id_);
    acquired_at_ = other.acquired_at_;
    file_ = std::move(other.file_);
    folder_ = std::move(other.folder_);
    clock_ = other.clock_;
  }
  return *this;
}

void BundleLock::release() {
  using namespace lock_detail;
  if (!file_) return;
  // Closing would release them as well; unlocking first says so at once,
  // even to a descriptor another process inherited.
  if (folder_) (void)flock_retrying(folder_.get(), LOCK_UN);
  if (flock_retrying(file_.get(), LOCK_UN) != 0) {
    const IoError error = IoError::last();
    log::event(log::Level::Warn, kTarget,
               {{"event", "notebook_lock_unlock_failed"},
                {"basename", basename_},
                {"error", error.display()}});
  }
  const auto elapsed = clock_->now_monotonic() - acquired_at_;
  const std::uint64_t held_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const std::string id = debug_optional(notebook_id_, debug_quote);
  log::event(log::Level::Info, kTarget,
             {{"event", "notebook_lock_released"},
              {"basename", basename_},
              {"notebook_id", log::Display{id}},
              {"held_ms", held_ms}});
  file_.reset();
  folder_.reset();
}

}  // namespace qm
