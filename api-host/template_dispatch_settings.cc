// The page-property commands: a page's settings text and its template flag
// (api-host/template_dispatch.h).
#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "api-host/template_dispatch.h"
#include "svc-file/nodes_templates.h"

namespace qm::template_dispatch {

// There is no check on the shape of the id here, unlike in the template commands: whatever the
// request holds goes through the guard to the store.
std::expected<NodeRow, std::string> set_node_settings(NotebookHandle& handle,
                                                      const SetNodeSettingsRequest& req) {
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        // The settings go on as the optional they arrived as, so none and an empty text are still
        // distinct when the store receives them.
        return command_failure::display_failure(
            nodes::set_node_settings(conn, req.node_id, req.settings));
      });
}

std::expected<NodeRow, std::string> set_template_flag(NotebookHandle& handle,
                                                      const SetTemplateFlagRequest& req) {
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle&, const BundleConnection& conn) {
        // The store's error becomes text inside the callback, so it leaves as the same string
        // error as the guard's own answers.
        return command_failure::display_failure(
            nodes::set_template_flag(conn, req.node_id, req.is_template));
      });
}

}  // namespace qm::template_dispatch
