#include "desktop/shell_calls.h"

#include <algorithm>
#include <expected>

#include "desktop/dialog_options.h"
#include "platform/path_text.h"
#include "records/reply.h"

namespace qm::desktop {
namespace shell_calls_detail {

// The answer of a dialog: the chosen path as a JSON string, or null.
Answer dialog_answer(const std::optional<PickedItem>& picked) {
  if (!picked) return {true, records::write_reply()};
  // The page gets the path as text: a name that is not UTF-8 as its file:
  // URI, never altered.
  const std::filesystem::path* path = picked->path();
  const auto text = path ? path_text(*path) : std::nullopt;
  if (!text) return {false, records::write_failure("the chosen location is not a local file")};
  return {true, records::write_failure(*text)};  // the path as a JSON string
}

void run_dialog_call(App& app, Invocation&& invocation, bool save) {
  auto request = read_dialog_options(invocation.body, save);
  if (!request) {
    std::move(invocation.reply).reject_text("invalid dialog options: " + request.error());
    return;
  }
  // The dialog is awaited on the blocking pool, so neither the main thread
  // nor a worker waits for the user.
  app.runtime().blocking().submit(
      [&app, request = std::move(*request), reply = std::move(invocation.reply)]() mutable {
        std::move(reply).answer(dialog_answer(app.shell().run_dialog(request)));
      });
}

}  // namespace shell_calls_detail

bool handle_shell_call(App& app, const AppConfig& config, Invocation&& invocation) {
  using namespace shell_calls_detail;
  const std::string& name = invocation.command;
  const auto& granted = config.granted_shell_calls;
  if (!name.starts_with(kShellCallPrefix) ||
      std::find(granted.begin(), granted.end(), name) == granted.end()) {
    return false;
  }
  if (name == "__shell.close_window") {
    std::move(invocation.reply).resolve("null");
    app.shell().close_window();
  } else if (name == "__shell.open_dialog") {
    run_dialog_call(app, std::move(invocation), false);
  } else if (name == "__shell.save_dialog") {
    run_dialog_call(app, std::move(invocation), true);
  } else {
    return false;
  }
  return true;
}

}  // namespace qm::desktop
