// Named points inside long writes where a process test may stop the program,
// so that it can kill it exactly there and see what such a kill leaves
// behind (a half-done import, a change without its index rows).
//
// `pause_at(names)` arms the points; only the test hooks call it (`pause=`
// in QUILLMARK_TEST_HOOKS, in builds with QM_TEST_HOOKS, desktop/test_hooks.h).
// A thread that then reaches an armed `pause_point` writes "paused at
// <name>\n" on standard error and sleeps until the process ends. Unarmed, a
// point costs one atomic load and does nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Arms the named points (replacing any armed before).
void pause_at(std::vector<std::string> names);

// Pauses here for good when `name` is armed.
void pause_point(std::string_view name);

}  // namespace qm
