#include "svc-file/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdint>

#include "platform/text.h"
#include "svc-file/bundle_paths.h"
#include "svc-file/errors/notebook.h"
#include "toolkit/log.h"

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmark_svc_file::lock";

// flock, retried when a signal interrupts it.
int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

namespace lock {

SvcResult<BundleLock> acquire_bundle_lock(const std::filesystem::path& bundle, const Clock& clock) {
  std::filesystem::path path = bundle / kLockFileName;
  // Read and write, created when missing, never truncated.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(svc_error::NotebookIo{"open_lock_file", IoError::last()});
  if (flock_retrying(file.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    file.reset();
    if (err == EWOULDBLOCK) return std::unexpected(svc_error::NotebookLocked{std::nullopt});
    return std::unexpected(svc_error::NotebookIo{"try_lock_exclusive", IoError::from_errno(err)});
  }
  const auto last = bundle::last_component(bundle);
  std::string basename = last ? to_lossy_utf8(*last) : "<unnamed>";
  log::event(log::Level::Info, kTarget,
             {{"event", "notebook_lock_acquired"}, {"basename", basename}});
  return BundleLock(std::move(path), std::move(basename), clock.now_monotonic(), std::move(file),
                    clock);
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
    clock_ = other.clock_;
  }
  return *this;
}

void BundleLock::release() {
  if (!file_) return;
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
}

}  // namespace qm
