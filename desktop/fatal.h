// Stopping the process on an error it cannot go on from: one line on
// standard error, "[quillmark] fatal: <message>", and exit status 1.
#pragma once

#include <string_view>

namespace qm::desktop {

[[noreturn]] void fatal(std::string_view message);

}  // namespace qm::desktop
