// The shell's own command `quit_gate_refused`, answered by the dispatcher on
// the main thread. The commands of the notebook families have their handlers
// in api-host/.
#pragma once

#include "api-host/notebook_state.h"

namespace qm::desktop::core_commands {

// Clears the quit token by an atomic exchange; answers null.
void quit_gate_refused(QuitWatchdog& watchdog);

}  // namespace qm::desktop::core_commands
