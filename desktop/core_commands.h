// Handlers of the commands the shell can serve before their families land:
// `health_check`, `is_notebook_open` and `record_shutdown` (notebook session
// and health), and the shell's own `quit_gate_refused`. Each is a plain
// handler plugged into its command table entry.
//
// The two request records are declared here until the records of the
// notebook-session family exist; they read exactly as those will (same type
// names in messages, same fields).
#pragma once

#include <cstdint>
#include <string>

#include "api-host/notebook_state.h"
#include "desktop/app.h"
#include "records/record.h"

namespace qm::lib::core_commands {

struct HealthCheckRequest {
  std::string message;
  static constexpr auto kRecord = records::record<HealthCheckRequest>(
      "HealthCheckRequest", records::field("message", &HealthCheckRequest::message));
};

struct HealthCheckReply {
  std::string status;
  std::string echo;
  static constexpr auto kRecord = records::record<HealthCheckReply>(
      "HealthCheckReply", records::field("status", &HealthCheckReply::status),
      records::field("echo", &HealthCheckReply::echo));
};

// The `req` of `record_shutdown`.
struct ShutdownRequest {
  bool flush_ok = false;
  std::uint32_t failed_stores = 0;
  bool timed_out = false;
  static constexpr auto kRecord = records::record<ShutdownRequest>(
      "RecordShutdownRequest", records::field("flush_ok", &ShutdownRequest::flush_ok),
      records::field("failed_stores", &ShutdownRequest::failed_stores),
      records::field("timed_out", &ShutdownRequest::timed_out));
};

// {status: "ok", echo: "echo: <message>"}
HealthCheckReply health_check(const HealthCheckRequest& req);

// Whether a notebook is open.
bool is_notebook_open(NotebookHandle& handle);

// Records the shutdown and closes the open notebook; answers whether one was
// open. Leaves the watchdog as it is.
bool record_shutdown(NotebookHandle& handle, QuitWatchdog& watchdog, const ShutdownRequest& req,
                     App& app);

// Clears the quit token by an atomic exchange; answers null.
void quit_gate_refused(QuitWatchdog& watchdog);

}  // namespace qm::lib::core_commands
