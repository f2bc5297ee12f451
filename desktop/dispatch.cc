#include "desktop/dispatch.h"

#include "desktop/command_task.h"

namespace qm::lib {

bool invoke_handler(App& app, Invocation&& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (!spec) return false;
  if (spec->pool == Pool::MainThread) {
    spec->task(CommandCall(*spec, std::move(invocation), app));
  } else {
    launch_command_task(app, *spec, std::move(invocation));
  }
  return true;
}

void launch_command_task(App& app, const CommandSpec& spec, Invocation&& invocation) {
  app.runtime().workers().submit([call = CommandCall(spec, std::move(invocation), app)]() mutable {
    call.spec().task(std::move(call));
  });
}

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace qm::lib
