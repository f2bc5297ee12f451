/*
 * Exercises acquiring and releasing the lock on a notebook folder against real temporary folders.
 * Each test takes the lock through `lock::acquire_bundle_lock` and lets scope end, a move or
 * `reset()` release it, since release happens in the lock's destructor. The outcome is then read
 * from the returned result, from the file system and, in some tests, from captured log lines. The
 * capture has to exist before the lock is taken, and the lock has to be gone before the release
 * line is looked up.
 */
#include "svc-file/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "svc-file/errors/notebook.h"
#include "testing/lock_holder.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr const char* kLockTarget = "quillmark_svc_file::lock";

// Turns a result into text so that one EXPECT_EQ covers every outcome: "acquired" on success,
// otherwise the error's display text. An error of another kind therefore fails the caller's
// comparison, and the missing holder pid is checked only for the locked error.
std::string expect_locked(const SvcResult<BundleLock>& r) {
  if (r.has_value()) return "acquired";
  const auto* locked = r.error().get<svc_error::NotebookLocked>();
  if (!locked) return r.error().display();
  EXPECT_FALSE(locked->holder_pid.has_value());
  return r.error().display();
}

TEST(BundleLock, AcquireCreatesAnEmptyLockFileAndReportsHeldTime) {
  testing::TempDir dir;
  // The folder must exist beforehand, because acquiring creates the lock file but not the folder
  // around it.
  fs::create_directory(dir / "Notes.quillmark");
  testing::ManualClock clock;
  testing::LogCapture capture;
  {
    auto lock = lock::acquire_bundle_lock(dir / "Notes.quillmark", clock);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(lock->path(), dir / "Notes.quillmark" / ".quillmark.lock");
    EXPECT_EQ(lock->basename(), "Notes.quillmark");
    EXPECT_FALSE(lock->notebook_id().has_value());
    // The extra 999 microseconds show that the held time is cut down to whole milliseconds:
    // 1234.999 ms is logged as held_ms=1234, not 1235.
    clock.advance(milliseconds(1234) + microseconds(999));
  }
  {
    // The lock file left by the first round is already there, so this also covers acquiring over
    // an existing file.
    auto lock = lock::acquire_bundle_lock(dir / "Notes.quillmark", clock);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    lock->set_notebook_id("0195998e-0000-7000-8000-000000000001");
    clock.advance(milliseconds(7));
  }
  // Release leaves the file in place, and neither round wrote anything into it.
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
  // Must stop the test on a mismatch, because the loop indexes `want` by the number of captured
  // events.
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Only the end of each line is compared, so whatever the logger puts before the level does not
    // matter.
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
    // Moves the clock back, so the elapsed time would be -5 ms; the release line must show 0
    // instead.
    clock.advance(-milliseconds(5));
  }
  const auto released = capture.lines_with("notebook_lock_released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_TRUE(released[0].ends_with(" held_ms=0\n")) << released[0];
}

TEST(BundleLock, ASecondHolderInThisProcessIsRefusedUntilTheFirstIsDropped) {
  testing::TempDir dir;
  testing::LogCapture capture;
  // The optional lets the test destroy the result at a chosen point with `reset()` instead of at
  // the end of the scope.
  std::optional<SvcResult<BundleLock>> first(lock::acquire_bundle_lock(dir.path()));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(expect_locked(lock::acquire_bundle_lock(dir.path())),
            "notebook bundle is locked by another process");
  // Still one line: the refused attempt must not log an acquisition.
  EXPECT_EQ(capture.lines_with("notebook_lock_acquired").size(), 1u);

  // A moved lock is released once, by its new owner.
  BundleLock moved = std::move(**first);
  // Destroys the moved-from lock. It no longer owns anything, so it must neither log a release nor
  // free the lock that `moved` now holds.
  first.reset();
  EXPECT_TRUE(capture.lines_with("notebook_lock_released").empty());
  EXPECT_EQ(expect_locked(lock::acquire_bundle_lock(dir.path())),
            "notebook bundle is locked by another process");
  {
    // The lock moves once more and is released when `gone` leaves this block. `moved` lives on to
    // the end of the test as an empty shell.
    BundleLock gone = std::move(moved);
  }
  EXPECT_EQ(capture.lines_with("notebook_lock_released").size(), 1u);

  auto again = lock::acquire_bundle_lock(dir.path());
  // The streamed text is evaluated only when the check fails, so `error()` is not called on a
  // successful result.
  EXPECT_TRUE(again.has_value()) << again.error().display();
}

TEST(BundleLock, AnotherProcessHoldingTheLockRefusesUs) {
  testing::TempDir dir;
  const fs::path lock_file = dir / ".quillmark.lock";
  {
    testing::OtherProcessLockHolder holder(lock_file);
    // The other process starts on its own schedule; without this wait our own attempt could get
    // the lock first and the test would fail by chance.
    ASSERT_TRUE(holder.wait_until_held()) << "flock(1) did not take the lock";
    EXPECT_EQ(expect_locked(lock::acquire_bundle_lock(dir.path())),
              "notebook bundle is locked by another process");
  }
  auto after = lock::acquire_bundle_lock(dir.path());
  EXPECT_TRUE(after.has_value()) << after.error().display();
}

// The lock does not rest on the lock file's name: a lock file deleted or
// replaced while held lets no second holder in, here or in another process.
TEST(BundleLock, ALockFileDeletedOrReplacedWhileHeldLetsNoSecondHolderIn) {
  // Each case changes what the lock file's name leads to while the lock is held: nothing at all,
  // or a new file that nobody has locked.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
      {"replaced",
       [](const fs::path& file) {
         testing::write_text(fs::path(file).concat(".new"), "");
         // Renaming over the old file swaps it in one step, so the name never goes missing between
         // the two files.
         fs::rename(fs::path(file).concat(".new"), file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path lock_file = dir / ".quillmark.lock";
    std::optional<SvcResult<BundleLock>> held(lock::acquire_bundle_lock(dir.path()));
    ASSERT_TRUE(held->has_value());
    c.change(lock_file);
    EXPECT_EQ(expect_locked(lock::acquire_bundle_lock(dir.path())),
              "notebook bundle is locked by another process");
    // Dropping the holder must free the folder again even though its original lock file is gone.
    held.reset();
    auto after = lock::acquire_bundle_lock(dir.path());
    EXPECT_TRUE(after.has_value()) << after.error().display();
  }
}

// A lock file that is a link is refused without following it, so nothing is
// created or locked where it points; so is one that is not a regular file.
TEST(BundleLock, ALockFileThatIsALinkOrNoRegularFileIsRefused) {
  testing::TempDir dir;
  const fs::path lock_file = dir / ".quillmark.lock";
  // The link dangles on purpose: an open that followed it and was allowed to create would leave a
  // file named "planted" behind.
  fs::create_symlink(dir / "planted", lock_file);
  auto linked = lock::acquire_bundle_lock(dir.path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().display(),
            "notebook io error during open_lock_file: Too many levels of symbolic links (os error "
            "40)");
  // `symlink_status` does not follow links, so anything at all under that name would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "planted")));

  // Removes the link itself, which frees the name for the FIFO.
  fs::remove(lock_file);
  // Nobody opens the other end of this FIFO, so the attempt must come back with an error rather
  // than wait for a peer.
  ASSERT_EQ(::mkfifo(lock_file.c_str(), 0644), 0);
  auto fifo = lock::acquire_bundle_lock(dir.path());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().display(),
            "notebook io error during open_lock_file: the lock file is not a regular file");
}

TEST(BundleLock, AMissingFolderIsAnOpenErrorAndNothingIsCreated) {
  testing::TempDir dir;
  testing::LogCapture capture;
  auto r = lock::acquire_bundle_lock(dir / "absent.quillmark");
  ASSERT_FALSE(r.has_value());
  const auto* io = r.error().get<svc_error::NotebookIo>();
  // Has to be fatal, as `io` is dereferenced next; it is null when the error is of another kind.
  ASSERT_NE(io, nullptr) << r.error().display();
  EXPECT_EQ(io->op.text, "open_lock_file");
  EXPECT_EQ(io->source.code, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "absent.quillmark"));
  EXPECT_TRUE(capture.lines_for(kLockTarget).empty());
}

TEST(BundleLock, APathWithoutALastComponentIsUnnamed) {
  testing::TempDir dir;
  fs::create_directory(dir / "sub");
  // The path leads back to the temporary folder, so locking works, but ".." is no usable name and
  // the placeholder is reported.
  auto lock = lock::acquire_bundle_lock(dir / "sub" / "..");
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_EQ(lock->basename(), "<unnamed>");
}

}  // namespace
}  // namespace qm
