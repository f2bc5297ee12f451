// The application configuration: the fixed settings the shell starts with —
// the application's identity, its one window, where the page comes from, and
// which of the shell's own facilities the page may call. Built once at
// start-up, on a thread of its own with an 8 MiB stack, and constant after.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qm::desktop {

// The one window of the application.
struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  // The page: the embedded asset at `start_path` under `app_origin`, or the
  // development server in development mode.
  std::string app_origin;
  std::string start_path;
  std::string dev_origin;
  bool dev_mode = false;
  // The shell facilities the page may call (the `__shell.` calls); a page of
  // any other origin may call none, nor any command.
  std::vector<std::string> granted_shell_calls;
};

// Whether this build may take its page from the development server: debug
// builds only. A release build always uses the embedded assets, so no local
// server can stand in for the application's own page.
#ifdef NDEBUG
inline constexpr bool kDevServerBuild = false;
#else
inline constexpr bool kDevServerBuild = true;
#endif

// The configuration (pure; any thread). `dev_mode` counts only in a build
// that allows the development server.
AppConfig build_config(bool dev_mode);

inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;

// Builds the configuration on a new thread with an 8 MiB stack and waits for
// it. Stops the process when the thread cannot be created ("unable to create
// thread with 8MiB stack" and the system's error) or the building fails
// inside it ("the generated configuration failed during its creation").
AppConfig build_config_on_config_thread(bool dev_mode);

// The same with the building and the stack reservation given (tests).
AppConfig build_config_on_thread(const std::function<AppConfig()>& build,
                                 std::size_t stack_bytes = kConfigThreadStackBytes);

}  // namespace qm::desktop
