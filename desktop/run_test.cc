// The handlers the run routine installs, in process: the window-event
// handler with an injected monotonic clock, the run-event handler at exit,
// and the native file dialog of the pick commands.
#include "desktop/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "api-host/drop_allow_list.h"
#include "api-host/notebook_state.h"
#include "platform/fs.h"
#include "testing/shell/test_shell.h"
#include "testing/test_support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// An application whose drop allow list reads a clock the test moves.
class RunHandlersTest : public ::testing::Test {
 protected:
  RunHandlersTest() {
    app_.state().emplace<DropEventAllowList>(clock_);  // first: the one that stays
    register_managed_state(app_);
  }

  fs::path file(const char* name) {
    qm::testing::write_text(dir_ / name, "x");
    return *canonicalize(dir_ / name);
  }
  // The ring as (path, seconds since the clock's start) pairs.
  std::vector<std::pair<fs::path, long long>> ring() {
    std::vector<std::pair<fs::path, long long>> out;
    auto locked = app_.get<DropEventAllowList>().lock();
    for (const DropAllowEntry& e : locked.entries()) {
      out.emplace_back(e.path, std::chrono::duration_cast<seconds>(e.arrived_at - start_).count());
    }
    return out;
  }

  qm::testing::TempDir dir_;
  qm::testing::ManualClock clock_;
  const std::chrono::steady_clock::time_point start_ = clock_.now_monotonic();
  testing::TestShell shell_;
  App app_{shell_};
};

TEST_F(RunHandlersTest, OnlyADropChangesTheRingAndOneDropHasOneArrival) {
  const fs::path a = file("a.png"), b = file("b.csv"), c = file("c.ics");
  on_window_event(app_, DropEvent{{a}});
  clock_.advance(seconds(20));
  on_window_event(app_, DropEvent{{b}});
  clock_.advance(seconds(15));  // `a` has expired, `b` has not
  const decltype(ring()) before = {{a, 0}, {b, 20}};
  ASSERT_EQ(ring(), before);

  qm::testing::LogCapture log;
  on_window_event(app_, CloseRequestedEvent{});
  for (const char* name : {"resize", "move", "drag_enter", "drag_over", "drag_leave", "focus"}) {
    on_window_event(app_, OtherWindowEvent{name});
  }
  EXPECT_EQ(ring(), before) << "nothing admitted, nothing pruned";
  EXPECT_TRUE(log.lines().empty());

  // A drop prunes the expired entry, then admits its files in order with one
  // arrival; the file deleted meanwhile is skipped with one warning.
  on_window_event(app_, DropEvent{{c, dir_ / "gone.png", a}});
  const decltype(ring()) after = {{b, 20}, {c, 35}, {a, 35}};
  EXPECT_EQ(ring(), after);
  ASSERT_EQ(log.lines_with("drop_allow_list_canonicalize_failed").size(), 1u);
  EXPECT_NE(log.lines()[0].find("error_kind=NotFound"), std::string::npos) << log.lines()[0];
}

TEST_F(RunHandlersTest, ExitClosesANotebookLeftOpenEvenAfterAHolderFailed) {
  const fs::path root = dir_ / "Notes.quillmark";
  fs::create_directory(root);
  auto bundle = NotebookBundle::create(root);
  ASSERT_TRUE(bundle.has_value());
  NotebookHandle& handle = app_.get<NotebookHandle>();
  {
    auto active = handle.active.lock();
    *active = std::move(*bundle);
    active.poison();  // a command failed while it held the notebook
  }
  ASSERT_TRUE(handle.active.is_poisoned());

  qm::testing::LogCapture log;
  on_run_event(app_, ExitEvent{0});
  const auto lines = log.lines_with("app_shutdown");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO quillmark.bundle_lifecycle: op=\"app_shutdown\" "
                          "fields=flush_ok=false failed_stores=0 timed_out=true had_active=true"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(handle.has_active());
  EXPECT_TRUE(NotebookBundle::open(root).has_value()) << "the bundle lock was released";

  on_run_event(app_, ExitEvent{0});  // nothing open any more: nothing recorded
  EXPECT_EQ(log.lines_with("app_shutdown").size(), 1u);
}

TEST_F(RunHandlersTest, PickCommandsShowOneFilterAndHearACancelAsNothing) {
  const struct {
    FileFilter filter;
    const char* name;
    std::vector<std::string> extensions;
  } cases[] = {
      {images_filter(), "Images", {"png", "jpg", "jpeg", "gif", "webp", "avif"}},
      {dataset_filter(), "Data table", {"csv", "json"}},
      {calendar_filter(), "Calendar", {"ics"}},
  };
  const fs::path picked = file("picked.csv");
  for (const auto& c : cases) {
    shell_.answers.push_back(PickedItem{picked});
    const auto chosen = app_.shell().pick_file(c.filter);
    ASSERT_TRUE(chosen && chosen->path()) << c.name;
    EXPECT_EQ(*chosen->path(), picked);
    EXPECT_EQ(app_.shell().pick_file(c.filter), std::nullopt) << "cancelled";

    ASSERT_EQ(shell_.requests.size(), 2u);
    for (const DialogRequest& request : shell_.requests) {
      EXPECT_EQ(request.mode, DialogRequest::Mode::OpenFile);
      EXPECT_EQ(request.title, "");
      EXPECT_EQ(request.start_folder, fs::path());
      ASSERT_EQ(request.filters.size(), 1u);
      EXPECT_EQ(request.filters[0].name, c.name);
      EXPECT_EQ(request.filters[0].extensions, c.extensions);
    }
    shell_.requests.clear();
  }
  // The chosen file is admitted like a drop, for one import.
  DropEventAllowList& list = app_.get<DropEventAllowList>();
  drop_allow_list::admit_picked_path(list, picked);
  EXPECT_TRUE(list.take(picked));
  EXPECT_FALSE(list.take(picked));
}

}  // namespace
}  // namespace qm::desktop
