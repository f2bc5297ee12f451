#include "api-host/notebook_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testing/test_support.h"

namespace qm {
namespace {

bool ends_with(const std::string& line, std::string_view tail) {
  return line.ends_with(std::string(tail) + "\n");
}

// An open notebook whose resources note when they are released and how many
// `app_shutdown` events had been written by then.
ActiveBundle open_notebook(const testing::LogCapture& capture, int* events_at_release) {
  auto resources = std::shared_ptr<void>(nullptr, [&capture, events_at_release](void*) {
    *events_at_release = static_cast<int>(capture.lines_with("app_shutdown").size());
  });
  return ActiveBundle{"/notebooks/trip", std::move(resources)};
}

TEST(RecordShutdown, TakesTheNotebookOutEmitsTheEventThenClosesIt) {
  testing::LogCapture capture;
  NotebookHandle handle;
  int events_at_release = -1;
  *handle.active.lock() = open_notebook(capture, &events_at_release);
  ASSERT_TRUE(handle.has_active());

  EXPECT_TRUE(handle.record_shutdown({.flush_ok = true, .failed_stores = 2, .timed_out = false}));
  EXPECT_FALSE(handle.has_active());
  EXPECT_EQ(events_at_release, 1) << "the notebook is dropped after the event is written";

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
  testing::LogCapture capture;
  NotebookHandle handle;
  int events_at_release = -1;
  *handle.active.lock() = open_notebook(capture, &events_at_release);
  try {
    auto guard = handle.active.lock();
    throw std::runtime_error("a command failed while holding the notebook");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(handle.active.is_poisoned());

  EXPECT_TRUE(handle.has_active());
  EXPECT_TRUE(handle.record_shutdown({.flush_ok = false, .failed_stores = 0, .timed_out = true}));
  EXPECT_EQ(events_at_release, 1);
  EXPECT_FALSE(handle.has_active());
}

TEST(RecordShutdown, LeavesTheSearchMaintenanceSlotAlone) {
  testing::LogCapture capture;
  NotebookHandle handle;
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = handle.maintenance->state.lock();
    slot->busy = true;
    slot->stop_flag = flag;
  }
  handle.record_shutdown({});
  auto slot = handle.maintenance->state.lock();
  EXPECT_TRUE(slot->busy);
  EXPECT_EQ(slot->stop_flag, flag);
  EXPECT_FALSE(flag->load());
}

TEST(SearchMaintenanceSlot, StopBackfillStopsAndJoinsTheThread) {
  SearchMaintenanceSlot slot;
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> finished{false};
  {
    auto state = slot.state.lock();
    state->stop_flag = flag;
    state->backfill_thread.emplace([flag, &finished, &slot] {
      while (!flag->load()) std::this_thread::yield();
      slot.state.lock()->busy = false;  // the backfill takes the slot's mutex as it ends
      finished = true;
    });
  }
  slot.stop_backfill();
  EXPECT_TRUE(finished.load());
  auto state = slot.state.lock();
  EXPECT_FALSE(state->backfill_thread.has_value());
  EXPECT_EQ(state->stop_flag, nullptr);
}

TEST(SearchMaintenanceSlot, StopBackfillWithNothingRunningChangesNothing) {
  SearchMaintenanceSlot slot;
  slot.state.lock()->busy = true;
  slot.stop_backfill();
  EXPECT_TRUE(slot.state.lock()->busy);
}

TEST(ValidatedBundleRegistry, KeepsOnlyTheLastRootComparedAsBytes) {
  ValidatedBundleRegistry registry;
  EXPECT_FALSE(registry.contains("/n/one"));
  registry.replace_with("/n/one");
  registry.replace_with("/n/two");
  EXPECT_FALSE(registry.contains("/n/one"));
  EXPECT_TRUE(registry.contains("/n/two"));
  EXPECT_FALSE(registry.contains("/n/Two"));
  EXPECT_FALSE(registry.contains("/n/two/"));
  registry.clear();
  EXPECT_FALSE(registry.contains("/n/two"));
}

TEST(QuitWatchdog, StartsAtZeroAndResetsToZero) {
  QuitWatchdog watchdog;
  EXPECT_EQ(watchdog.token.load(), 0u);
  watchdog.token.store(41);
  EXPECT_EQ(watchdog.reset(), 41u);
  EXPECT_EQ(watchdog.token.load(), 0u);
}

}  // namespace
}  // namespace qm
