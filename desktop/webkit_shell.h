// The window shell: one GTK window holding a WebKitGTK web view that shows
// the embedded front end, served under quillmark://app/.
#pragma once

#include <memory>

#include "desktop/shell.h"

namespace qm::lib {

std::unique_ptr<Shell> make_webkit_shell();

}  // namespace qm::lib
