// The application handle: what a command task reaches through the shell
// argument `app` — the managed state, the command runtime, the application
// data folder and the native file dialogs — and what the run routine, the
// dispatcher and the event handlers share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "desktop/managed_state.h"
#include "desktop/shell.h"
#include "desktop/test_hooks.h"
#include "desktop/thread_pool.h"

namespace qm::lib {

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
  const std::optional<std::filesystem::path>& app_data_folder() const { return app_data_folder_; }
  void set_app_data_folder(std::optional<std::filesystem::path> folder) {
    app_data_folder_ = std::move(folder);
  }

  // Shows the native open-file dialog with `filter` (no title, no start
  // folder) and waits for the user; call it from a command task, never from
  // the main thread. Nothing when the dialog was cancelled.
  std::optional<PickedItem> pick_file(const FileFilter& filter);

 private:
  Shell& shell_;
  std::unique_ptr<TestHooks> hooks_;
  std::optional<std::filesystem::path> app_data_folder_;
  ManagedState state_;
  // Declared last, so it stops before the state its tasks use goes away.
  Runtime runtime_;
};

}  // namespace qm::lib
