#include "svc-file/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/test_support.h"

extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr const char* kLockTarget = "quillmark_svc_file::lock";

// Holds the lock of a bundle from another process: flock(1) running `sleep`
// in a process group of its own, killed with its group when the test ends.
class OtherProcessHolder {
 public:
  explicit OtherProcessHolder(const fs::path& lock_file) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // -o: the lock stays with flock itself, not with the command it runs.
    const std::string file = lock_file.string();
    char* argv[] = {const_cast<char*>("flock"),      const_cast<char*>("-o"),
                    const_cast<char*>(file.c_str()), const_cast<char*>("sleep"),
                    const_cast<char*>("30"),         nullptr};
    spawn_error_ = posix_spawnp(&pid_, "flock", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
  }
  ~OtherProcessHolder() {
    if (spawn_error_ != 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Waits (a bounded time) until the other process holds the lock. Probing
  // takes the lock for a moment when it is still free; flock(1) waits for it.
  bool wait_until_held(const fs::path& lock_file) {
    if (spawn_error_ != 0) return false;
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        spawn_error_ = -1;  // it ended; nothing left to kill
        return false;
      }
      UniqueFd probe(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
      // Closing the probe drops the lock again when the probe got it.
      if (probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int spawn_error_ = 0;
};

std::string expect_locked(const SvcResult<BundleLock>& r) {
  if (r.has_value()) return "acquired";
  const auto* locked = r.error().get<svc_error::NotebookLocked>();
  if (!locked) return r.error().display();
  EXPECT_FALSE(locked->holder_pid.has_value());
  return r.error().display();
}

TEST(BundleLock, AcquireCreatesAnEmptyLockFileAndReportsHeldTime) {
  testing::TempDir dir;
  fs::create_directory(dir / "Notes.quillmark");
  testing::ManualClock clock;
  testing::LogCapture capture;
  {
    auto lock = lock::acquire_bundle_lock(dir / "Notes.quillmark", clock);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(lock->path(), dir / "Notes.quillmark" / ".quillmark.lock");
    EXPECT_EQ(lock->basename(), "Notes.quillmark");
    EXPECT_FALSE(lock->notebook_id().has_value());
    clock.advance(milliseconds(1234) + microseconds(999));
  }
  {
    auto lock = lock::acquire_bundle_lock(dir / "Notes.quillmark", clock);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    lock->set_notebook_id("0195998e-0000-7000-8000-000000000001");
    clock.advance(milliseconds(7));
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "Notes.quillmark" / ".quillmark.lock"));
  EXPECT_EQ(fs::file_size(dir / "Notes.quillmark" / ".quillmark.lock"), 0u);

  const auto events = capture.lines_for(kLockTarget);
  const char* want[] = {
      "event=\"notebook_lock_acquired\" basename=\"Notes.quillmark\"\n",
      "event=\"notebook_lock_released\" basename=\"Notes.quillmark\" notebook_id=None "
      "held_ms=1234\n",
      "event=\"notebook_lock_acquired\" basename=\"Notes.quillmark\"\n",
      "event=\"notebook_lock_released\" basename=\"Notes.quillmark\" "
      "notebook_id=Some(\"0195998e-0000-7000-8000-000000000001\") held_ms=7\n",
  };
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].ends_with(std::string(" INFO quillmark_svc_file::lock: ") + want[i]))
        << events[i];
  }
}

TEST(BundleLock, HeldTimeIsZeroWhenTheClockReadsEarlier) {
  testing::TempDir dir;
  testing::ManualClock clock;
  testing::LogCapture capture;
  {
    auto lock = lock::acquire_bundle_lock(dir.path(), clock);
    ASSERT_TRUE(lock.has_value());
    clock.advance(-milliseconds(5));
  }
  const auto released = capture.lines_with("notebook_lock_released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_TRUE(released[0].ends_with(" held_ms=0\n")) << released[0];
}

TEST(BundleLock, ASecondHolderInThisProcessIsRefusedUntilTheFirstIsDropped) {
  testing::TempDir dir;
  testing::LogCapture capture;
  std::optional<SvcResult<BundleLock>> first(lock::acquire_bundle_lock(dir.path()));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(expect_locked(lock::acquire_bundle_lock(dir.path())),
            "notebook bundle is locked by another process");
  EXPECT_EQ(capture.lines_with("notebook_lock_acquired").size(), 1u);

  // A moved lock is released once, by its new owner.
  BundleLock moved = std::move(**first);
  first.reset();
  EXPECT_TRUE(capture.lines_with("notebook_lock_released").empty());
  EXPECT_EQ(expect_locked(lock::acquire_bundle_lock(dir.path())),
            "notebook bundle is locked by another process");
  { BundleLock gone = std::move(moved); }
  EXPECT_EQ(capture.lines_with("notebook_lock_released").size(), 1u);

  auto again = lock::acquire_bundle_lock(dir.path());
  EXPECT_TRUE(again.has_value()) << again.error().display();
}

TEST(BundleLock, AnotherProcessHoldingTheLockRefusesUs) {
  testing::TempDir dir;
  const fs::path lock_file = dir / ".quillmark.lock";
  {
    OtherProcessHolder holder(lock_file);
    ASSERT_TRUE(holder.wait_until_held(lock_file)) << "flock(1) did not take the lock";
    EXPECT_EQ(expect_locked(lock::acquire_bundle_lock(dir.path())),
              "notebook bundle is locked by another process");
  }
  auto after = lock::acquire_bundle_lock(dir.path());
  EXPECT_TRUE(after.has_value()) << after.error().display();
}

TEST(BundleLock, AMissingFolderIsAnOpenErrorAndNothingIsCreated) {
  testing::TempDir dir;
  testing::LogCapture capture;
  auto r = lock::acquire_bundle_lock(dir / "absent.quillmark");
  ASSERT_FALSE(r.has_value());
  const auto* io = r.error().get<svc_error::NotebookIo>();
  ASSERT_NE(io, nullptr) << r.error().display();
  EXPECT_EQ(io->op.text, "open_lock_file");
  EXPECT_EQ(io->source.code, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "absent.quillmark"));
  EXPECT_TRUE(capture.lines_for(kLockTarget).empty());
}

TEST(BundleLock, APathWithoutALastComponentIsUnnamed) {
  testing::TempDir dir;
  fs::create_directory(dir / "sub");
  auto lock = lock::acquire_bundle_lock(dir / "sub" / "..");
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_EQ(lock->basename(), "<unnamed>");
}

}  // namespace
}  // namespace qm
