/*
 * Checks the shared notebook state piece by piece: the handle's shutdown, the search maintenance
 * slot, the registry of the opened root and the quit watchdog's token. The shutdown tests put a
 * real notebook in the slot and use the event written when its lock is released to tell when it
 * was closed. The backfill tests stand in a spinning thread for the real work, so a missing stop
 * or join shows up as a hang or an unfinished flag. The registry and watchdog tests need neither
 * files nor threads.
 */
#include "api-host/notebook_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/test_support.h"

namespace qm {
namespace {

// Captured lines keep their newline, so it is added to the tail. Comparing only the end leaves out
// whatever precedes it on the line.
bool ends_with(const std::string& line, std::string_view tail) {
  return line.ends_with(std::string(tail) + "\n");
}

// Creates a real notebook in `dir` and makes it the handle's open notebook.
// Closing it writes its lock's release event.
void open_notebook(const testing::TempDir& dir, NotebookHandle& handle) {
  auto bundle = NotebookBundle::create(dir.path());
  // A failed assertion leaves only this helper, not the test that called it, so the test has to
  // check the slot itself.
  ASSERT_TRUE(bundle.has_value()) << bundle.error().display();
  *handle.active.lock() = std::move(*bundle);
}

// Whether the notebook was closed once, after the first `app_shutdown` event
// had been written.
bool closed_after_the_event(const testing::LogCapture& capture) {
  const auto lines = capture.lines();
  const auto first = [&lines](std::string_view needle) {
    return std::ranges::find_if(lines, [needle](const std::string& line) {
      return line.find(needle) != std::string::npos;
    });
  };
  // The count of exactly one guarantees that the release line exists. If the shutdown event is
  // missing, its search gives the end of the list, which is not before the release, and the answer
  // is false.
  return capture.lines_with("notebook_lock_released").size() == 1 &&
         first("app_shutdown") < first("notebook_lock_released");
}

TEST(RecordShutdown, TakesTheNotebookOutEmitsTheEventThenClosesIt) {
  testing::TempDir dir;
  testing::LogCapture capture;
  NotebookHandle handle;
  open_notebook(dir, handle);
  ASSERT_TRUE(handle.has_active());

  EXPECT_TRUE(handle.record_shutdown({.flush_ok = true, .failed_stores = 2, .timed_out = false}));
  EXPECT_FALSE(handle.has_active());
  EXPECT_TRUE(closed_after_the_event(capture)) << "the notebook is dropped after the event";

  // A second shutdown finds the slot empty and answers false, but still writes its event.
  EXPECT_FALSE(handle.record_shutdown({.flush_ok = false, .failed_stores = 0, .timed_out = true}));

  const auto lines = capture.lines_for("quillmark.bundle_lifecycle");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      ends_with(lines[0],
                " INFO quillmark.bundle_lifecycle: op=\"app_shutdown\" fields=flush_ok=true "
                "failed_stores=2 timed_out=false had_active=true"))
      << lines[0];
  EXPECT_TRUE(ends_with(lines[1],
                        "op=\"app_shutdown\" fields=flush_ok=false failed_stores=0 "
                        "timed_out=true had_active=false"))
      << lines[1];
}

TEST(RecordShutdown, APoisonedSlotIsUsedAsItIs) {
  testing::TempDir dir;
  testing::LogCapture capture;
  NotebookHandle handle;
  open_notebook(dir, handle);
  try {
    // The exception destroys the guard during unwinding, and that is what marks the mutex as
    // poisoned.
    auto guard = handle.active.lock();
    throw std::runtime_error("a command failed while holding the notebook");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(handle.active.is_poisoned());

  EXPECT_TRUE(handle.has_active());
  EXPECT_TRUE(handle.record_shutdown({.flush_ok = false, .failed_stores = 0, .timed_out = true}));
  EXPECT_TRUE(closed_after_the_event(capture));
  EXPECT_FALSE(handle.has_active());
}

// A backfill thread that spins until its stop flag is raised, then ends the
// maintenance as the real one does (taking the slot's mutex).
void start_spinning_backfill(SearchMaintenanceSlot& slot, std::atomic<bool>& finished) {
  // The thread and the slot share ownership of the flag, so the slot can drop its pointer without
  // leaving the thread with a dangling one.
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  auto thread = Thread::start(64 * 1024, [flag, &finished, &slot] {
    while (!flag->load()) std::this_thread::yield();
    // Needs the slot's mutex, so whoever joins this thread must not hold that mutex, or both wait
    // forever.
    slot.state.lock()->busy = false;
    finished = true;
  });
  ASSERT_TRUE(thread.has_value());
  // The thread is already running, but it cannot finish before the slot is filled in: its flag is
  // raised only through the pointer stored here.
  auto state = slot.state.lock();
  state->busy = true;
  state->stop_flag = flag;
  state->backfill_thread.emplace(std::move(*thread));
}

TEST(RecordShutdown, StopsAndJoinsARunningBackfillFirst) {
  testing::LogCapture capture;
  NotebookHandle handle;
  std::atomic<bool> finished{false};
  start_spinning_backfill(*handle.maintenance, finished);
  // No notebook is open, so the backfill is stopped whether or not the slot holds one.
  handle.record_shutdown({});
  // Read straight after the return, this is reliable only because the thread has been joined.
  EXPECT_TRUE(finished.load());
  auto slot = handle.maintenance->state.lock();
  EXPECT_FALSE(slot->busy);
  EXPECT_FALSE(slot->backfill_thread.has_value());
  EXPECT_EQ(slot->stop_flag, nullptr);
}

TEST(SearchMaintenanceSlot, StopBackfillStopsAndJoinsTheThread) {
  SearchMaintenanceSlot slot;
  std::atomic<bool> finished{false};
  start_spinning_backfill(slot, finished);
  slot.stop_backfill();
  EXPECT_TRUE(finished.load());
  auto state = slot.state.lock();
  EXPECT_FALSE(state->backfill_thread.has_value());
  EXPECT_EQ(state->stop_flag, nullptr);
}

TEST(SearchMaintenanceSlot, StopBackfillWithNothingRunningChangesNothing) {
  SearchMaintenanceSlot slot;
  // Busy without a thread: stopping must leave the mark alone, since the maintenance itself clears
  // it when it ends.
  slot.state.lock()->busy = true;
  slot.stop_backfill();
  EXPECT_TRUE(slot.state.lock()->busy);
}

TEST(ValidatedBundleRegistry, KeepsOnlyTheLastRootComparedAsBytes) {
  ValidatedBundleRegistry registry;
  EXPECT_FALSE(registry.contains("/n/one"));
  registry.replace_with("/n/one", {.read_only = true});
  registry.replace_with("/n/two", {.read_only = false});
  EXPECT_FALSE(registry.contains("/n/one"));
  EXPECT_FALSE(registry.find("/n/one").has_value());
  EXPECT_TRUE(registry.contains("/n/two"));
  EXPECT_FALSE(registry.contains("/n/Two"));
  // A trailing slash is enough to miss, so callers have to look up the canonical form.
  EXPECT_FALSE(registry.contains("/n/two/"));
  registry.clear();
  EXPECT_FALSE(registry.contains("/n/two"));
}

TEST(ValidatedBundleRegistry, KeepsWhatTheOpenOfItsRootFound) {
  ValidatedBundleRegistry registry;
  // The same root is registered again with changing values, so an old finding must be replaced in
  // both directions.
  for (const bool read_only : {true, false, true}) {
    registry.replace_with("/n/one", {.read_only = read_only});
    const auto found = registry.find("/n/one");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->read_only, read_only);
  }
}

TEST(QuitWatchdog, StartsAtZeroAndResetsToZero) {
  QuitWatchdog watchdog;
  EXPECT_EQ(watchdog.token.load(), 0u);
  watchdog.token.store(41);
  // The reset answers the value it replaced, here 41.
  EXPECT_EQ(watchdog.reset(), 41u);
  EXPECT_EQ(watchdog.token.load(), 0u);
}

}  // namespace
}  // namespace qm
