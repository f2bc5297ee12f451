// The window shell (webkit_shell.h) lives in a module of its own,
// "quillmark-window.so" beside the program, which links WebKitGTK and GTK
// and, through them, some 130 libraries the program run headless never
// uses: loaded only when a window is asked for, they cost a headless start
// nothing.
//
// The module takes the program's own functions from the program itself,
// which exports exactly those the module calls (the build lists them after
// linking the module, and checks them after linking the program). It is
// loaded with every symbol bound at once, as the program's own are
// (cmake/QuillmarkPrograms.cmake), and never unloaded.
//
// Two rules the build cannot check, for every file the module compiles:
//  - Only names in `qm` are exported to the module. The list is read from
//    the module's undefined symbols whose mangled names are in qm
//    (cmake/QuillmarkWindowImports.cmake): a function of the program that
//    the module calls is declared in qm, else the program does not export
//    it and the module fails to load at the window's first start.
//  - The module keeps no state in header-inline functions. An inline
//    function or variable of a header is compiled into the module as a copy
//    of its own, so a static inside it (a lock, a cache, a registry) would be
//    a second one beside the program's; state the two share lives in a
//    function the program defines in a .cc file.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/shell.h"
#include "desktop/test_hooks.h"

namespace qm::desktop {

// The name of the module's one entry point: a C function taking the test
// hooks (may be null; they must outlive the shell) and answering a new
// window shell the caller owns.
inline constexpr char kWindowShellEntry[] = "quillmark_make_window_shell";
using WindowShellEntry = Shell* (*)(TestHooks*);

// The window shell from the module beside the running program; the loader's
// own text when the module cannot be found or loaded.
std::expected<std::unique_ptr<Shell>, std::string> load_window_shell(TestHooks* hooks);

}  // namespace qm::desktop
