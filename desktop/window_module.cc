/*
 * Finds the window module in the running program's own folder, loads it and calls its one C entry
 * point for a shell the caller owns; a failure on the way to that call comes back as text.
 */
#include "desktop/window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace qm::desktop {

std::expected<std::unique_ptr<Shell>, std::string> load_window_shell(TestHooks* hooks) {
  std::error_code ec;
  // The link names the executable itself, so the working directory does not matter.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's own path could not be read: " + ec.message());
  const auto module = program.parent_path() / "quillmark-window.so";
  // Bound at once, as the program itself is; kept until the process ends.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(std::string(::dlerror()));
  auto* entry = reinterpret_cast<WindowShellEntry>(::dlsym(handle, kWindowShellEntry));
  if (entry == nullptr) return std::unexpected(std::string(::dlerror()));
  return std::unique_ptr<Shell>(entry(hooks));
}

}  // namespace qm::desktop
