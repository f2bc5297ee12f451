// The window's smoke test: the real program with its WebKitGTK window on a
// virtual display (xvfb-run), running its smoke sequence (webkit_smoke.h).
// The test runs itself again under `xvfb-run -a`, so that it shares the
// display with the program and can drag a file with the real pointer (XTest).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/process/inner_run.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

// Last, and without its macros that clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace qm::desktop::window_smoke_hooks_test {
namespace {

using Json = nlohmann::json;  // key order is the page's business
constexpr char kInnerRun[] = "QM_WINDOW_SMOKE_INNER";

// Presses the first button at `from`, moves in steps to `to` and releases it
// there, pausing between steps so that the toolkit sees a drag.
void drag(const Json& from, const Json& to) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
  const int fx = from[0], fy = from[1], tx = to[0], ty = to[1];
  XTestFakeMotionEvent(display, -1, fx, fy, 0);
  XFlush(display);
  pause();
  XTestFakeButtonEvent(display, 1, 1, 0);  // press
  XFlush(display);
  pause();
  constexpr int kSteps = 20;
  for (int i = 1; i <= kSteps; ++i) {
    XTestFakeMotionEvent(display, -1, fx + (tx - fx) * i / kSteps, fy + (ty - fy) * i / kSteps, 0);
    XFlush(display);
    pause();
  }
  for (int i = 0; i < 5; ++i) {  // a few moves over the target, as a hand would
    XTestFakeMotionEvent(display, -1, tx + i, ty, 0);
    XFlush(display);
    pause();
  }
  XTestFakeButtonEvent(display, 1, 0, 0);  // release
  XFlush(display);
  XCloseDisplay(display);
}

// The run on the virtual display.
void run_smoke_sequence() {
  qm::testing::TempDir dir;
  const auto data = dir / "table.csv";
  const auto missing = dir / "missing.csv";
  const auto odd = dir / std::string("caf\xe9.csv");  // a name that is not UTF-8
  qm::testing::write_text(data, "a,b\n1,2\n");
  qm::testing::write_text(odd, "a\n");
  testing::ChildProcess app = testing::start_quillmark(
      {}, testing::program_env(
              dir / "xdg", "smoke=" + data.string() + "," + missing.string() + "," + odd.string()));

  std::map<std::string, Json> steps;
  while (auto line = app.read_line(120'000)) {
    const Json step = Json::parse(*line);
    steps[step["smoke"].get<std::string>()] = step;
    if (step["smoke"] == "drag_ready") drag(step["from"], step["to"]);
  }
  ASSERT_EQ(app.wait(), 0) << app.stderr_text();

  // The embedded page loaded, called health_check on its own and through
  // the bridge, and an unknown name was the shell's rejection.
  const Json& page = steps["app"]["result"];
  EXPECT_EQ(page["status"], "Back end answers: echo: ping") << steps["app"];
  EXPECT_EQ(page["reply"], Json::parse(R"({"ok":{"status":"ok","echo":"echo: smoke"}})"));
  EXPECT_EQ(page["unknown"], Json::parse(R"({"err":"Command no_such_command not found"})"));
  EXPECT_EQ(page["origin"], "quillmark://app");
  // The window opens at 1024 × 768 and does not shrink below 900 × 600.
  EXPECT_EQ(page["size"], Json::parse("[1024,768]"));
  EXPECT_EQ(steps["shrunk"]["size"], Json::parse("[900,600]"));
  EXPECT_EQ(page["window_open_refused"], true);
  EXPECT_EQ(page["alert_is_silent"], true);
  EXPECT_EQ(page["confirm"], false);
  // The page reaches the back end through its bridge only: the handler is
  // not in the page's world.
  EXPECT_EQ(page["page_handler"], false);

  // The files dragged onto the window came through the toolkit, reached the
  // window-event handler as their bytes and were shown by the page (the name
  // that is not UTF-8 as its file: URI).
  EXPECT_TRUE(steps.contains("gtk_drop")) << "the drag did not arrive";
  EXPECT_FALSE(steps.contains("drag_timeout"));
  EXPECT_EQ(steps["drop"]["result"]["text"], "Dropped: " + data.string() + ", " + missing.string() +
                                                 ", file://" + dir.path().string() + "/caf%E9.csv");
  const std::string trail = testing::audit_trail(dir / "xdg");
  // Only the missing file could not be admitted.
  const auto refused = trail.find("drop_allow_list_canonicalize_failed");
  EXPECT_NE(refused, std::string::npos) << trail;
  EXPECT_EQ(trail.find("drop_allow_list_canonicalize_failed", refused + 1), std::string::npos)
      << trail;
  // GLib's log records reach the event logger under their domain.
  EXPECT_NE(trail.find(" WARN QuillmarkSmoke: smoke check of the log bridge\n"), std::string::npos)
      << trail;

  // The page's own dialogs: the save dialog accepted as it was proposed, the
  // open dialog cancelled.
  EXPECT_EQ(steps["dialogs"]["result"], Json({{"saved", {{"ok", (dir / "answers.csv").string()}}},
                                              {"opened", {{"ok", nullptr}}}}))
      << steps["dialogs"];

  // Leaving the application's origin is refused; a page of another origin
  // gets no bridge at all.
  EXPECT_EQ(steps["navigation_refused"]["uri"], "https://example.com/away");
  EXPECT_EQ(steps["other_origin"]["result"], Json::parse(R"({"handler":false})"));

  // A later page of the application's own origin reaches the back end from
  // its top frame, while a sub-frame of it reaches no part of the bridge: no
  // handler and no bridge of its own, and the top window's are beyond its
  // origin.
  EXPECT_EQ(steps["sub_frame"]["result"], Json::parse(R"({
      "top_reply":{"ok":{"status":"ok","echo":"echo: probe page"}},
      "frame":{"own_handler":false,"own_bridge":false,"top_bridge":"SecurityError",
               "top_event":"SecurityError"}})"))
      << steps["sub_frame"];

  // The close request was held and handed to the page, which closed the
  // window itself: the program ended with status 0.
  EXPECT_EQ(steps["close_request"]["held"], true);
  EXPECT_NE(app.stderr_text().find("[quillmark] audit trail: "), std::string::npos);
}

TEST(WindowSmokeTest, ThePageCallsTheBackEndTakesADropAndClosesTheWindow) {
  if (std::getenv(kInnerRun)) {
    run_smoke_sequence();
    return;
  }
  if (!testing::on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  testing::run_inside({"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"},
                      "WindowSmokeTest.ThePageCallsTheBackEndTakesADropAndClosesTheWindow",
                      kInnerRun);
}

}  // namespace
}  // namespace qm::desktop::window_smoke_hooks_test
