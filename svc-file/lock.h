// The bundle lock: an exclusive lock on the bundle's `.quillmark.lock` file,
// taken without waiting and held for as long as the bundle is open, so that a
// bundle is open in one place only — a second holder, in another process or
// in this one, is refused with `NotebookLocked`. The lock file is created when
// missing, never written (it stays empty) and never deleted.
//
// A notebook folder may come from elsewhere and its files may change under a
// running program, so the lock trusts no name: the lock file is never reached
// through a link and must be a regular file, a lock taken on a file that was
// replaced meanwhile is let go and taken afresh, and the bundle folder itself
// is locked too, so a lock file deleted while held lets no second holder in.
//
// Taking and releasing the lock are reported as events under the target
// `quillmark_svc_file::lock`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace qm {

class BundleLock;

namespace lock {

inline constexpr std::string_view kLockFileName = ".quillmark.lock";

// Opens (creating when missing) `bundle/.quillmark.lock` and locks it
// exclusively without waiting, then locks the folder `bundle` the same way.
// Errors: NotebookIo "open_lock_file" (for instance when `bundle` does not
// exist, nothing being created then; when the lock file is a link, ELOOP,
// nothing being created at its target; or when it is not a regular file),
// NotebookLocked when someone else holds either lock, NotebookIo
// "try_lock_exclusive" for any other refusal of the lock file's lock or when
// the lock file kept being replaced. A folder whose file system cannot lock
// folders is held by its lock file alone. `clock` times how long the lock is
// held and must outlive the lock.
SvcResult<BundleLock> acquire_bundle_lock(const std::filesystem::path& bundle,
                                          const Clock& clock = system_clock());

}  // namespace lock

// A held bundle lock; dropping it releases the lock (unlock the folder and the
// file, then the `notebook_lock_released` event with the time held, then both
// are closed).
class BundleLock {
 public:
  BundleLock(BundleLock&& other) noexcept = default;
  BundleLock& operator=(BundleLock&& other) noexcept;
  BundleLock(const BundleLock&) = delete;
  BundleLock& operator=(const BundleLock&) = delete;
  ~BundleLock() { release(); }

  // The lock file: the bundle path as the caller gave it, joined with
  // `.quillmark.lock`.
  const std::filesystem::path& path() const { return path_; }
  // The bundle path's last component as text, or "<unnamed>".
  const std::string& basename() const { return basename_; }
  // Absent until the opener has read or written the manifest; the release
  // event carries it.
  const std::optional<std::string>& notebook_id() const { return notebook_id_; }
  void set_notebook_id(std::string id) { notebook_id_ = std::move(id); }
  std::chrono::steady_clock::time_point acquired_at() const { return acquired_at_; }

 private:
  friend SvcResult<BundleLock> lock::acquire_bundle_lock(const std::filesystem::path&,
                                                         const Clock&);
  BundleLock(std::filesystem::path path, std::string basename,
             std::chrono::steady_clock::time_point acquired_at, UniqueFd file, UniqueFd folder,
             const Clock& clock)
      : path_(std::move(path)),
        basename_(std::move(basename)),
        acquired_at_(acquired_at),
        file_(std::move(file)),
        folder_(std::move(folder)),
        clock_(&clock) {}

  // Does nothing on a moved-from lock.
  void release();

  std::filesystem::path path_;
  std::string basename_;
  std::optional<std::string> notebook_id_;
  std::chrono::steady_clock::time_point acquired_at_;
  UniqueFd file_;
  UniqueFd folder_;  // the bundle folder, locked as well unless its file system cannot
  const Clock* clock_;
};

}  // namespace qm
