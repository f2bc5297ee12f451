// The command dispatcher: the shell calls `invoke_handler` once per call of
// the front end on the main thread. It matches the name against the command
// table; `quit_gate_refused` is answered there and then (on the main
// thread), every other command is started as a detached task on the workers
// and the dispatcher returns at once. For a command `find_command_anywhere`
// gives, the thread that read the call may start it itself, with
// `launch_command_task` (or, once it has handed its reading on, run the task
// there, with `run_command_here`). Nothing here waits for a task or looks at
// its outcome.
#pragma once

#include "desktop/app.h"
#include "desktop/command_table.h"
#include "desktop/invocation.h"

namespace qm::desktop {

// True when the name is a command (the call has been or will be answered by
// its task). False for an unknown name: the invocation is left untouched and
// the shell rejects it with unknown_command_text.
bool invoke_handler(App& app, Invocation&& invocation);

// The table entry of `name` when its call may be started from any thread:
// a command whose task is only queued on the workers (or the blocking
// pool). Null for a main-thread command and for an unknown name.
const CommandSpec* find_command_anywhere(std::string_view name);

// Runs the call's task on the calling thread, for an entry
// `find_command_anywhere` gave: the task takes its arguments and does its
// work here (or hands it to the blocking pool) and, for a worker command,
// has answered when this returns. What the task throws goes on to the
// caller, the call answered on the way. For a shell whose reading thread
// hands reading on to another before it calls this, so that a short call
// costs no hand-off to a worker.
void run_command_here(App& app, const CommandSpec& entry, Invocation&& invocation);

// Moves the invocation into a new task of the command and spawns it on the
// workers, detached. Callable from any thread.
void launch_command_task(App& app, const CommandSpec& entry, Invocation&& invocation);

// "Command {name} not found"
std::string unknown_command_text(std::string_view name);

}  // namespace qm::desktop
