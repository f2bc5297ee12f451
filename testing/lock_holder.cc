#include "testing/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/fs.h"

extern char** environ;

namespace qm::testing {

OtherProcessLockHolder::OtherProcessLockHolder(std::filesystem::path lock_file)
    : lock_file_(std::move(lock_file)) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // -o: the lock stays with flock itself, not with the command it runs.
  const std::string file = lock_file_.string();
  char* argv[] = {const_cast<char*>("flock"),      const_cast<char*>("-o"),
                  const_cast<char*>(file.c_str()), const_cast<char*>("sleep"),
                  const_cast<char*>("30"),         nullptr};
  spawn_error_ = posix_spawnp(&pid_, "flock", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
}

OtherProcessLockHolder::~OtherProcessLockHolder() {
  if (spawn_error_ != 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // flock(1) may have been killed just after forking its command, before the
  // child closed its copy of the locked file; the lock then goes only with
  // that child, which waitpid does not wait for.
  for (int i = 0; i < 1000 && !lock_is_free(lock_file_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool OtherProcessLockHolder::wait_until_held() {
  if (spawn_error_ != 0) return false;
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      spawn_error_ = -1;  // it ended; nothing left to kill
      return false;
    }
    if (!lock_is_free(lock_file_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<bool> other_process_can_lock(const std::filesystem::path& lock_file) {
  // -n: fail at once when the lock is held, with exit status 75 (-E).
  const std::string file = lock_file.string();
  char* argv[] = {const_cast<char*>("flock"),
                  const_cast<char*>("-n"),
                  const_cast<char*>("-E"),
                  const_cast<char*>("75"),
                  const_cast<char*>(file.c_str()),
                  const_cast<char*>("true"),
                  nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "flock", nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == 0) return true;
  if (WEXITSTATUS(status) == 75) return false;
  return std::nullopt;
}

bool lock_is_free(const std::filesystem::path& lock_file) {
  UniqueFd probe(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  if (!probe) return true;  // no file yet: nobody can hold it
  return !(::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
}

}  // namespace qm::testing
