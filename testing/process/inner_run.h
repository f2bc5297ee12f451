// Tests whose body must run inside something a test program cannot set up
// for itself (a display from xvfb-run, a session bus from dbus-run-session):
// the test starts its own program again under that wrapper, selecting only
// itself, and the inner run, seeing the flag in its environment, runs the body.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/program.h"

namespace qm::testing {

// True when an executable `program` lies in one of PATH's folders.
inline bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto end = std::min(rest.find(':'), rest.size());
    const std::string candidate = std::string(rest.substr(0, end)) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// Runs this test program again under `wrapper` (a command and its leading
// arguments), selecting only `test` ("Suite.Name"), with `flag` set to "1"
// in its environment, and expects that inner run to pass.
inline void run_inside(std::vector<std::string> wrapper, std::string_view test, const char* flag) {
  wrapper.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  wrapper.push_back("--gtest_filter=" + std::string(test));
  ChildProcess inner(wrapper, {{flag, "1"}});
  std::string output;
  while (auto line = inner.read_line(300'000)) output += *line + "\n";
  EXPECT_EQ(inner.wait(), 0) << output << inner.stderr_text();
}

// The body of a window test: on a virtual display (xvfb-run) with a
// session bus of its own (dbus-run-session), the test runs itself again
// there and the inner run, seeing `flag`, runs `body`. Skipped where either
// wrapper is not installed.
inline void run_in_window_session(std::string_view test, const char* flag, void (*body)()) {
  if (std::getenv(flag)) {
    body();
    return;
  }
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!on_path("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
  run_inside({"xvfb-run", "-a", "dbus-run-session", "--"}, test, flag);
}

}  // namespace qm::testing
