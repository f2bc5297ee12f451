#include "desktop/core_commands.h"

namespace qm::lib::core_commands {

void quit_gate_refused(QuitWatchdog& watchdog) { watchdog.reset(); }

}  // namespace qm::lib::core_commands
