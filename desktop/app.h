// The application handle: what the run routine, the dispatcher, the event
// handlers and the task launcher share — the shell, the managed state, the
// command runtime and the application data folder. Command handlers never
// see it: the task launcher hands each one the part it names
// (api-host/shell_parts.h, desktop/shell_args.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "desktop/managed_state.h"
#include "desktop/shell.h"
#include "desktop/test_hooks.h"
#include "desktop/thread_pool.h"
#include "platform/app_data.h"

namespace qm::desktop {

class App {
 public:
  // `workers` 0: one worker thread per processor.
  explicit App(Shell& shell, std::unique_ptr<TestHooks> hooks = nullptr, std::size_t workers = 0);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ManagedState& state() { return state_; }
  const ManagedState& state() const { return state_; }
  // The registered T; fatal when none was registered.
  template <class T>
  T& get() const {
    return state_.get<T>();
  }

  Runtime& runtime() { return runtime_; }
  Shell& shell() { return shell_; }
  TestHooks* test_hooks() const { return hooks_.get(); }

  // The application data folder found by the setup hook; nothing when there
  // is none. Set once, before the first command runs.
  const AppDataFolder& app_data_folder() const { return app_data_folder_; }
  void set_app_data_folder(std::optional<std::filesystem::path> folder) {
    app_data_folder_.path = std::move(folder);
  }

 private:
  Shell& shell_;
  std::unique_ptr<TestHooks> hooks_;
  AppDataFolder app_data_folder_;
  ManagedState state_;
  // Declared last, so it stops before the state its tasks use goes away.
  Runtime runtime_;
};

}  // namespace qm::desktop
