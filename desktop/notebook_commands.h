// The notebook session, path and health commands as the command table calls
// them: the handlers that need the application handle (`app`) take it here
// and hand the notebook module what it needs from it — the application data
// folder for the catalog refresh after an open, the managed NotebookHandle
// for the health commands.
#pragma once

#include <expected>
#include <string>

#include "api-host/notebook_records.h"
#include "api-host/notebook_state.h"
#include "desktop/app.h"

namespace qm::lib::notebook_commands {

std::expected<OpenNotebookDto, std::string> open_notebook(NotebookHandle& handle,
                                                          ValidatedBundleRegistry& registry,
                                                          const OpenNotebookRequest& req, App& app);
std::expected<OpenNotebookDto, std::string> open_or_create_notebook(
    NotebookHandle& handle, ValidatedBundleRegistry& registry, const OpenNotebookRequest& req,
    App& app);

// Records the shutdown and closes the open notebook; answers whether one was
// open.
bool record_shutdown(NotebookHandle& handle, QuitWatchdog& watchdog,
                     const RecordShutdownRequest& req, App& app);

// Answers null, whatever the application's state.
void get_notebook_storage_root(App& app);

std::expected<HealthReportDto, std::string> check_notebook_health(
    const CheckNotebookHealthRequest& req, App& app);
std::expected<RepairOutcomeDto, std::string> repair_notebook(const RepairNotebookRequest& req,
                                                             App& app);

}  // namespace qm::lib::notebook_commands
