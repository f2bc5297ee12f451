#include "desktop/core_commands.h"

namespace qm::desktop::core_commands {

void quit_gate_refused(QuitWatchdog& watchdog) { watchdog.reset(); }

}  // namespace qm::desktop::core_commands
