#include "desktop/dispatch.h"

#include "desktop/command_task.h"

namespace qm::desktop {

bool invoke_handler(App& app, Invocation&& invocation) {
  const CommandSpec* entry = find_command(invocation.command);
  if (!entry) return false;
  if (entry->pool == Pool::MainThread) {
    entry->task(CommandCall(*entry, std::move(invocation), app));
  } else {
    launch_command_task(app, *entry, std::move(invocation));
  }
  return true;
}

const CommandSpec* find_command_anywhere(std::string_view name) {
  const CommandSpec* entry = find_command(name);
  return entry && entry->pool != Pool::MainThread ? entry : nullptr;
}

void run_command_here(App& app, const CommandSpec& entry, Invocation&& invocation) {
  entry.task(CommandCall(entry, std::move(invocation), app));
}

void launch_command_task(App& app, const CommandSpec& entry, Invocation&& invocation) {
  app.runtime().workers().submit([call = CommandCall(entry, std::move(invocation), app)]() mutable {
    call.entry().task(std::move(call));
  });
}

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace qm::desktop
