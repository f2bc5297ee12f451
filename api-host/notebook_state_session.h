// The notebook session: opening an existing notebook or creating a new one
// (closing the one open before), seeding the root node of an empty notebook,
// registering the opened bundle root as the one root the notebook settings
// commands may touch, answering whether a notebook is open, and recording the
// application's shutdown. Also the root check of the settings commands.
//
// Opens are serialised by `NotebookHandle::open_serial`; each takes the
// slot's mutex only briefly, so while an open runs its long steps the slot is
// empty and notebook commands answer "no active notebook".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api-host/notebook_records.h"
#include "api-host/notebook_state.h"
#include "api-host/shell_parts.h"
#include "platform/app_data.h"

namespace qm::notebook_state {

// The name of a seeded root when the folder name leaves nothing.
inline constexpr std::string_view kUntitledNotebook = "Untitled Notebook";

// Search maintenance at open: a background backfill above this many source
// rows, batches of this size.
inline constexpr std::uint64_t kOpenMaintenanceThreshold = 5000;
inline constexpr std::size_t kOpenMaintenanceBatch = 200;

// The name of the root node seeded into an empty notebook: the bundle
// folder's name without its ".quillmark" ending (any ASCII case), in its own
// case and untrimmed; "Untitled Notebook" when nothing is left.
std::string seeded_root_name(const std::filesystem::path& root);

// The open: see the step list in notebook_session.cc. `path` has passed
// `validate_user_path`. Answers the notebook's root rows or the failure's
// message; every outcome after the path check is audited on
// `quillmark.bundle_lifecycle`.
std::expected<OpenNotebookDto, std::string> open_notebook_session(NotebookHandle& handle,
                                                                  ValidatedBundleRegistry& registry,
                                                                  const std::string& path,
                                                                  bool create_if_absent);

// The two open commands: the path rules ("bundle_root rejected: {kind}"),
// the open, then the catalog refresh when the application data folder is
// known, before the reply (a failed refresh is audited and does not fail the
// open; catalog_dispatch.h).
std::expected<OpenNotebookDto, std::string> open_notebook(NotebookHandle& handle,
                                                          ValidatedBundleRegistry& registry,
                                                          const OpenNotebookRequest& req,
                                                          const AppDataFolder& app_data);
std::expected<OpenNotebookDto, std::string> open_or_create_notebook(
    NotebookHandle& handle, ValidatedBundleRegistry& registry, const OpenNotebookRequest& req,
    const AppDataFolder& app_data);

// Whether the slot holds a notebook with a usable database connection.
bool is_notebook_open(NotebookHandle& handle);

// Records the shutdown and closes the open notebook; answers whether one was
// open. The watchdog and the application are taken and left as they are.
bool record_shutdown(NotebookHandle& handle, QuitWatchdog& watchdog,
                     const RecordShutdownRequest& req, const UnusedShellArg& app);

// Answers null, whatever the application's state.
void get_notebook_storage_root(const UnusedShellArg& app);

// The canonical form of `bundle_root` when it is the registered root.
// Otherwise audits `bundle_root_not_registered` with `scope` and the reason
// and answers "bundle_root rejected: {kind}" or "bundle not opened".
std::expected<std::filesystem::path, std::string> require_registered_bundle(
    const ValidatedBundleRegistry& registry, std::string_view scope, std::string_view bundle_root);

// The registered root and what its open found, from one lookup.
struct RegisteredBundle {
  std::filesystem::path root;  // canonical
  ValidatedBundleRegistry::Opened opened;
};

// `require_registered_bundle`, answering what the open of the root found as
// well; the same refusals. Takes only the registry's mutex.
std::expected<RegisteredBundle, std::string> find_registered_bundle(
    const ValidatedBundleRegistry& registry, std::string_view scope, std::string_view bundle_root);

}  // namespace qm::notebook_state
