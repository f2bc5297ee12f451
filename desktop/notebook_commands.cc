/*
 * Hands each notebook command on to the module that does the work. Errors travel back to the
 * caller as the unchanged text of the `std::expected`, so nothing here decides what a refusal
 * says. The opens and the shutdown act on a NotebookHandle the caller passes in, while the two
 * health commands look it up in the application.
 */
#include "desktop/notebook_commands.h"

#include "api-host/health_dispatch.h"
#include "api-host/notebook_session.h"

namespace qm::lib::notebook_commands {

std::expected<OpenNotebookDto, std::string> open_notebook(NotebookHandle& handle,
                                                          ValidatedBundleRegistry& registry,
                                                          const OpenNotebookRequest& req,
                                                          App& app) {
  return notebook_state::open_notebook(handle, registry, req, app.app_data_folder());
}

std::expected<OpenNotebookDto, std::string> open_or_create_notebook(
    NotebookHandle& handle, ValidatedBundleRegistry& registry, const OpenNotebookRequest& req,
    App& app) {
  return notebook_state::open_or_create_notebook(handle, registry, req, app.app_data_folder());
}

bool record_shutdown(NotebookHandle& handle, QuitWatchdog& watchdog,
                     const RecordShutdownRequest& req, App&) {
  // The application parameter stays unnamed because recording a shutdown needs only the handle,
  // the watchdog and the request.
  return notebook_state::record_shutdown(handle, watchdog, req);
}

void get_notebook_storage_root(App&) {}

std::expected<HealthReportDto, std::string> check_notebook_health(
    const CheckNotebookHealthRequest& req, App& app) {
  return health_dispatch::check_notebook_health(app.get<NotebookHandle>(), req);
}

std::expected<RepairOutcomeDto, std::string> repair_notebook(const RepairNotebookRequest& req,
                                                             App& app) {
  return health_dispatch::repair_notebook(app.get<NotebookHandle>(), req);
}

}  // namespace qm::lib::notebook_commands
