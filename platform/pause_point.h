// Named points inside long writes where a process test may stop the program,
// so that it can kill it exactly there and see what such a kill leaves
// behind (a half-done import, a change without its index rows), or hold one
// thread there while other commands run, to order a race.
//
// `pause_at(names)` and `wait_at(names)` arm the points; only the test hooks
// call them (`pause=` and `wait=` in QUILLMARK_TEST_HOOKS, in builds with
// QM_TEST_HOOKS, desktop/test_hooks.h). A thread that then reaches a point
// armed by `pause_at` writes "paused at <name>\n" on standard error and
// sleeps until the process ends; one armed by `wait_at` writes "waiting at
// <name>\n" and waits until `end_waits` (after which every wait point lets
// its threads through). Unarmed, a point costs one atomic load and does
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Arms the named points as pauses (replacing any pauses armed before).
void pause_at(std::vector<std::string> names);

// Arms the named points as waits (replacing any waits armed before).
void wait_at(std::vector<std::string> names);

// Lets every thread waiting at a wait point go on, and those reaching one
// later pass it.
void end_waits();

// Pauses or waits here when `name` is armed.
void pause_point(std::string_view name);

}  // namespace qm
