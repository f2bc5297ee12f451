#include "desktop/core_commands.h"

namespace qm::lib::core_commands {

HealthCheckReply health_check(const HealthCheckRequest& req) {
  return {"ok", "echo: " + req.message};
}

bool is_notebook_open(NotebookHandle& handle) { return handle.has_active(); }

bool record_shutdown(NotebookHandle& handle, QuitWatchdog&, const ShutdownRequest& req, App&) {
  return handle.record_shutdown({req.flush_ok, req.failed_stores, req.timed_out});
}

void quit_gate_refused(QuitWatchdog& watchdog) { watchdog.reset(); }

}  // namespace qm::lib::core_commands
