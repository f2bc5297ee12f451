#include "desktop/run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/drop_allow_list.h"
#include "api-host/in_flight.h"
#include "api-host/notebook_state.h"
#include "api-host/shell_parts.h"
#include "backup/format/backup_session.h"
#include "backup/format/key_audit.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_service_store.h"
#include "desktop/config.h"
#include "desktop/dispatch.h"
#include "desktop/fatal.h"
#include "desktop/headless_shell.h"
#include "desktop/shell_calls.h"
#include "desktop/window_module.h"
#include "platform/app_data.h"
#include "platform/owned_temp.h"
#include "platform/pause_point.h"
#include "platform/thread.h"
#include "platform/work_folder.h"
#include "toolkit/audit_sink.h"

namespace qm::desktop {

std::string audit_notice(const std::optional<std::filesystem::path>& logs_folder) {
  if (!logs_folder) {
    return "[quillmark] audit trail: stderr only \u2014 no writable app data directory\n";
  }
  return "[quillmark] audit trail: " + logs_folder->string() + " (kept " +
         std::to_string(audit_sink::kRetentionDays) + " days)\n";
}

namespace run_detail {

// The test hook `refuse=thread_start`: every thread the platform layer would
// start fails to start (platform/thread.h).
void refuse_thread_starts_when_hooked([[maybe_unused]] const TestHooks* hooks) {
#ifdef QM_TEST_HOOKS
  if (hooks && hooks->lists("refuse", "thread_start")) refuse_thread_starts(true);
#endif
}

// The test hooks `pause=<point>,...` and `wait=<point>,...`: the named pause
// points stop the program for good once reached, for a test to kill it
// there, or hold the thread that reached them until the hooks' release
// (platform/pause_point.h).
void arm_pause_points_when_hooked([[maybe_unused]] const TestHooks* hooks) {
#ifdef QM_TEST_HOOKS
  if (const auto* points = hooks ? hooks->clause("pause") : nullptr) pause_at(*points);
  if (const auto* points = hooks ? hooks->clause("wait") : nullptr) wait_at(*points);
#endif
}

// The passphrase-store policy of this run. A value the reader does not
// recognise is told once, on standard error and on the audit trail, and
// keeps remembered passphrases off: whoever set the variable meant to narrow
// the store, so a misspelt value must not widen it to Auto.
PassphraseStorePolicy passphrase_store_policy() {
  auto policy = key_store::policy_from_env();
  if (policy) return std::move(*policy);
  const std::string refusal = policy.error().display();
  const std::string line =
      "[quillmark] " + refusal + "; saved passphrases are not read in this run\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  key_audit::emit_policy_invalid(refusal);
  return PassphraseStorePolicy::disabled();
}

// What the object-store agents of the program are given: the test hooks'
// store seams, or nothing.
HttpAgentSeams hooks_seams(const TestHooks* hooks) {
  return hooks ? hooks->http_agent_seams() : HttpAgentSeams{};
}

}  // namespace run_detail

void setup(App& app) {
  using namespace run_detail;
  const std::optional<std::filesystem::path> folder = app_data_folder();
  if (folder) make_app_folders_private(*folder);
  const std::optional<std::filesystem::path> logs = audit_sink::install(folder);
  const std::string notice = audit_notice(logs);
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
  app.set_app_data_folder(folder);
  // What runs of killed processes left: their working files, the restore
  // staging folders they recorded, and the temporary files of their saves.
  sweep_stale_work();
  if (folder) owned_temp::sweep_every_kind(app_files_folder(*folder));
  PassphraseStorePolicy policy = passphrase_store_policy();
  // Both adapters share the desktop's Secret Service; nothing connects yet.
  app.state().emplace<BackupSession>(folder.value_or(std::filesystem::path()), std::move(policy),
                                     secret_service_store());
  // Without a notebook handle (a test hook leaves it out) the parts are not
  // registered either, and a backup command's lookup of them is fatal, as
  // every lookup of state that was never registered is.
  if (auto* notebook = app.state().try_get<NotebookHandle>()) {
    app.state().emplace<BackupCommandParts>(app.get<BackupSession>(), *notebook,
                                            app.app_data_folder(), hooks_seams(app.test_hooks()));
  }
  if (const TestHooks* hooks = app.test_hooks();
      hooks && hooks->lists("report", "backup_session")) {
    write_backup_session_report(app.get<BackupSession>());
  }
  if (const TestHooks* hooks = app.test_hooks(); hooks && hooks->lists("report", "process")) {
    write_process_report();
  }
  refuse_thread_starts_when_hooked(app.test_hooks());
  arm_pause_points_when_hooked(app.test_hooks());
}

void on_window_event(App& app, const WindowEvent& event) {
  const auto* drop = std::get_if<DropEvent>(&event);
  if (!drop) return;
  drop_allow_list::admit_dropped_paths(app.get<DropEventAllowList>(), drop->paths);
}

void on_run_event(App& app, const RunEvent& event) {
  if (!std::holds_alternative<ExitEvent>(event)) return;
  NotebookHandle& handle = app.get<NotebookHandle>();
  // No search backfill writes on after the exit; a running one ends after
  // its current batch.
  handle.maintenance->stop_backfill();
  // In a normal close the front end has recorded the shutdown already.
  if (!handle.has_active()) return;
  handle.record_shutdown({.flush_ok = false, .failed_stores = 0, .timed_out = true});
}

namespace run_detail {

// Registers a new T in its initial state, unless the test hook
// `unregistered` names the type.
template <class T>
void register_new(App& app, std::string_view name) {
  const TestHooks* hooks = app.test_hooks();
  if (hooks && hooks->lists("unregistered", name)) return;
  app.state().emplace<T>();
}

}  // namespace run_detail

void register_managed_state(App& app) {
  using namespace run_detail;
  register_new<NotebookHandle>(app, "NotebookHandle");
  register_new<ValidatedBundleRegistry>(app, "ValidatedBundleRegistry");
  register_new<DropEventAllowList>(app, "DropEventAllowList");
  register_new<GetBlobBytesInFlight>(app, "GetBlobBytesInFlight");
}

namespace run_detail {

std::unique_ptr<Shell> make_shell(const RunOptions& options, TestHooks* hooks) {
  if (options.headless) return std::make_unique<HeadlessShell>(STDIN_FILENO, STDOUT_FILENO, hooks);
  auto window = load_window_shell(hooks);
  if (!window) fatal("the window could not be loaded: " + window.error());
  return std::move(*window);
}

}  // namespace run_detail

void run(const RunOptions& options) {
  using namespace run_detail;
  // The builder: the shell (its dialog service and link handling are part
  // of it) and the application handle with its managed state.
  auto hooks = TestHooks::from_env();
  std::unique_ptr<Shell> shell = make_shell(options, hooks.get());
  auto app = std::make_unique<App>(*shell, std::move(hooks));

  register_managed_state(*app);
  ShellHandlers handlers;
  handlers.setup = [&app = *app] { setup(app); };
  handlers.window_event = [&app = *app](const WindowEvent& e) { on_window_event(app, e); };
  register_new<QuitWatchdog>(*app, "QuitWatchdog");
  AppConfig config;  // filled in below, before the loop can call the handler
  handlers.invoke = [&app = *app, &config](Invocation&& invocation) {
    if (invocation.command.starts_with(kShellCallPrefix)) {
      return handle_shell_call(app, config, std::move(invocation));
    }
    return invoke_handler(app, std::move(invocation));
  };
  handlers.command_anywhere = [](std::string_view command) -> const CommandSpec* {
    return command.starts_with(kShellCallPrefix) ? nullptr : find_command_anywhere(command);
  };
  handlers.start_anywhere = [&app = *app](const CommandSpec& entry, Invocation&& invocation) {
    launch_command_task(app, entry, std::move(invocation));
  };
  handlers.run_here = [&app = *app](const CommandSpec& entry, Invocation&& invocation) {
    run_command_here(app, entry, std::move(invocation));
  };

  config = build_config_on_config_thread(options.dev);
  handlers.run_event = [&app = *app](const RunEvent& e) { on_run_event(app, e); };

  if (auto built = shell->build(config); !built) {
    fatal("building the application failed: " + built.error());
  }
  const int code = shell->run(std::move(handlers));
  // No destructor runs at the exit: a stall's count of lost lines is said
  // here or never.
  audit_sink::say_unsaid_losses();
  std::fflush(stdout);
  std::fflush(stderr);
  // Command tasks may still be running on the pools; the process ends here
  // without waiting for them, as it would when the window closes.
  std::_Exit(code);
}

}  // namespace qm::desktop
