// Holds a bundle's lock from another process, as a real second holder does:
// flock(1) running `sleep` in a process group of its own, killed with its
// group when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace qm::testing {

class OtherProcessLockHolder {
 public:
  explicit OtherProcessLockHolder(std::filesystem::path lock_file);
  ~OtherProcessLockHolder();
  OtherProcessLockHolder(const OtherProcessLockHolder&) = delete;
  OtherProcessLockHolder& operator=(const OtherProcessLockHolder&) = delete;

  // Waits a bounded time until the other process holds the lock.
  bool wait_until_held();

 private:
  std::filesystem::path lock_file_;
  pid_t pid_ = -1;
  int spawn_error_ = 0;
};

// Whether another process, flock(1) asked not to wait, could take the lock
// on `lock_file` right now; nothing when flock(1) could not be run.
std::optional<bool> other_process_can_lock(const std::filesystem::path& lock_file);

// Whether an exclusive lock on `lock_file` could be taken right now (a lock
// taken to find out is dropped again at once).
bool lock_is_free(const std::filesystem::path& lock_file);

}  // namespace qm::testing
