#include "api-host/notebook_state_session.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "api-host/catalog_dispatch.h"
#include "api-host/notebook_state_user_paths.h"
#include "api-host/search_sync.h"
#include "platform/enum_words.h"
#include "platform/text.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_manifest.h"
#include "svc-file/bundle_paths.h"
#include "svc-file/errors/notebook.h"
#include "svc-file/nodes.h"
#include "toolkit/audit_emit.h"

namespace qm::notebook_state {
namespace notebook_state_session_detail {

namespace fs = std::filesystem;

// The open's failure steps, in the order the steps run.
enum class Step {
  not_found,
  create_guard,
  create_or_open,
  db_unavailable,
  list_root_nodes,
  seed_insert
};

constexpr std::array<std::string_view, 6> enum_words(Step) {
  return {"not_found",      "create_guard",    "create_or_open",
          "db_unavailable", "list_root_nodes", "seed_insert"};
}

// Audits a failed open and answers its message. From `create_or_open` on the
// previous notebook has already been closed.
std::unexpected<std::string> fail(Step step, std::string message) {
  const bool handle_cleared = step != Step::not_found && step != Step::create_guard;
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "notebook_open_failed",
                           {{"step", word_of(step)}, {"handle_cleared", handle_cleared}});
  return std::unexpected(std::move(message));
}

// Whether turning `path` into a notebook would take over a folder that holds
// something. What an interrupted create of ours left (its lock file, its
// manifest's temporary file) is not something: the create clears it. A folder
// that cannot be listed counts as holding something: it cannot be shown to
// be empty.
bool is_occupied_directory(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec) || ec) return false;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!bundle::is_create_leftover(*it)) return true;
  }
  return static_cast<bool>(ec);
}

// Makes the bundle folder and a new bundle in it; removes the folder again
// when the create fails.
SvcResult<NotebookBundle> create_in_new_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return NotebookBundle::open(path);
    return std::unexpected(svc_error::NotebookIo{"create_dir", IoError::last()});
  }
  auto created = NotebookBundle::create(path);
  if (!created) bundle::cleanup_failed_create(path);
  return created;
}

// Opens or creates the bundle, deciding afresh from the file system. An open
// without `create_if_absent` never creates: a manifest that went missing
// meanwhile is the bundle store's "missing_manifest".
SvcResult<NotebookBundle> open_or_create(const fs::path& path, bool create_if_absent) {
  if (auto named = bundle::validate_notebook_name(path); !named) {
    return std::unexpected(std::move(named.error()));
  }
  if (!create_if_absent) return NotebookBundle::open(path);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return create_in_new_directory(path);
  if (!fs::is_directory(status)) {
    bundle::report_path_rejected("not_a_bundle", path);
    return std::unexpected(svc_error::NotebookPathRejected{"not_a_bundle"});
  }
  if (bundle::manifest_present(path)) return NotebookBundle::open(path);
  return NotebookBundle::create_with_cleanup(path);
}

std::optional<ActiveBundle> take_active(NotebookHandle& handle) {
  auto active = handle.active.lock();
  return std::exchange(*active, std::nullopt);
}

// The shared connection of the open notebook, when it has a usable one.
std::optional<BundleConnection> active_connection(NotebookHandle& handle) {
  auto active = handle.active.lock();
  if (!active->has_value() || !(*active)->connection()) return std::nullopt;
  return *(*active)->connection();
}

std::expected<OpenNotebookDto, std::string> open_command(NotebookHandle& handle,
                                                         ValidatedBundleRegistry& registry,
                                                         const OpenNotebookRequest& req,
                                                         const AppDataFolder& app_data,
                                                         bool create_if_absent) {
  if (auto checked = validate_user_path(req.path); !checked) {
    return std::unexpected("bundle_root rejected: " + std::string(rejection_word(checked.error())));
  }
  auto opened = open_notebook_session(handle, registry, req.path, create_if_absent);
  if (!opened || !app_data.path) return opened;
  if (auto refreshed = catalog_dispatch::refresh_after_lifecycle(handle, *app_data.path);
      !refreshed) {
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "notebook_catalog.refresh_failed",
                             {});
  }
  return opened;
}

}  // namespace notebook_state_session_detail

std::string seeded_root_name(const std::filesystem::path& root) {
  std::string name = bundle::basename_text(root);
  if (ends_with_ascii_ci(name, kBundleEnding)) name.resize(name.size() - kBundleEnding.size());
  if (name.empty()) return std::string(kUntitledNotebook);
  return name;
}

// The open, step by step:
//  1. whether format.json is there; 2. whether a notebook is open;
//  3. `notebook_open_intent`; 4. the pre-checks (`not_found`, `create_guard`);
//  5. stop a running search backfill; 6. close the open notebook;
//  7-8. name rule, then open or create (`create_or_open`);
//  9. a usable connection (`db_unavailable`); 10. the root rows
//  (`list_root_nodes`); 11. a root for an empty tree (`seed_insert`);
//  12. the root rows again; 13-14. register the root; 15. put the notebook in
//  the slot; 16. `notebook_opened`; 17. search maintenance; 18. the reply.
std::expected<OpenNotebookDto, std::string> open_notebook_session(NotebookHandle& handle,
                                                                  ValidatedBundleRegistry& registry,
                                                                  const std::string& path_text,
                                                                  bool create_if_absent) {
  using namespace notebook_state_session_detail;
  std::lock_guard serial(handle.open_serial);
  const fs::path path(path_text);

  const bool had_manifest = bundle::manifest_present(path);
  const bool had_active = handle.has_active();
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "notebook_open_intent",
                           {{"create_if_absent", create_if_absent}, {"had_active", had_active}});

  if (!create_if_absent && !had_manifest) return fail(Step::not_found, "notebook_not_found");
  if (create_if_absent && !had_manifest && is_occupied_directory(path)) {
    return fail(Step::create_guard,
                "refusing to initialize a notebook in a non-empty, non-Quillmark directory");
  }

  handle.maintenance->stop_backfill();
  take_active(handle).reset();  // closes it: connection share, then the bundle lock

  std::optional<NotebookBundle> bundle;
  if (auto opened = open_or_create(path, create_if_absent)) {
    bundle.emplace(std::move(*opened));
  } else {
    return fail(Step::create_or_open, opened.error().display());
  }
  // From here a failure closes the new bundle before it is reported.
  auto close_and_fail = [&bundle](Step step, std::string message) {
    bundle.reset();
    return fail(step, std::move(message));
  };
  if (!bundle->connection()) {
    return close_and_fail(Step::db_unavailable, "internal: notebook db unavailable after open");
  }
  const BundleConnection& conn = *bundle->connection();

  auto roots = nodes::list_children(conn, std::nullopt);
  if (!roots) return close_and_fail(Step::list_root_nodes, roots.error().display());
  const bool seeded = roots->empty();
  if (seeded) {
    NewNode root{.parent_id = std::nullopt,
                 .kind = NodeKind::notebook,
                 .name = seeded_root_name(bundle->root()),
                 .position = {}};
    if (auto inserted = nodes::insert_node(conn, root); !inserted) {
      return close_and_fail(Step::seed_insert, inserted.error().display());
    }
    roots = nodes::list_children(conn, std::nullopt);
    if (!roots) return close_and_fail(Step::list_root_nodes, roots.error().display());
  }

  registry.replace_with(bundle->root(), {.read_only = bundle->read_only()});
  {
    auto active = handle.active.lock();
    active->reset();
    active->emplace(std::move(*bundle));
  }
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "notebook_opened",
                           {{"created", !had_manifest}, {"seeded", seeded}});

  if (auto maintained = active_connection(handle)) {
    search_sync::open_maintenance(*maintained, handle, kOpenMaintenanceThreshold,
                                  kOpenMaintenanceBatch, nullptr);
  }
  return OpenNotebookDto{std::move(*roots)};
}

std::expected<OpenNotebookDto, std::string> open_notebook(NotebookHandle& handle,
                                                          ValidatedBundleRegistry& registry,
                                                          const OpenNotebookRequest& req,
                                                          const AppDataFolder& app_data) {
  using namespace notebook_state_session_detail;
  return open_command(handle, registry, req, app_data, false);
}

std::expected<OpenNotebookDto, std::string> open_or_create_notebook(
    NotebookHandle& handle, ValidatedBundleRegistry& registry, const OpenNotebookRequest& req,
    const AppDataFolder& app_data) {
  using namespace notebook_state_session_detail;
  return open_command(handle, registry, req, app_data, true);
}

bool is_notebook_open(NotebookHandle& handle) {
  using namespace notebook_state_session_detail;
  return active_connection(handle).has_value();
}

bool record_shutdown(NotebookHandle& handle, QuitWatchdog&, const RecordShutdownRequest& req,
                     const UnusedShellArg&) {
  return handle.record_shutdown(req);
}

void get_notebook_storage_root(const UnusedShellArg&) {}

std::expected<std::filesystem::path, std::string> require_registered_bundle(
    const ValidatedBundleRegistry& registry, std::string_view scope, std::string_view bundle_root) {
  auto found = find_registered_bundle(registry, scope, bundle_root);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->root);
}

std::expected<RegisteredBundle, std::string> find_registered_bundle(
    const ValidatedBundleRegistry& registry, std::string_view scope, std::string_view bundle_root) {
  auto reject = [&](std::string_view reason, std::string message) {
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "bundle_root_not_registered",
                             {{"scope", scope}, {"reason", reason}});
    return std::unexpected(std::move(message));
  };
  auto canonical = canonicalize_user_path(bundle_root);
  if (!canonical) {
    const std::string_view kind = rejection_word(canonical.error());
    return reject(kind, "bundle_root rejected: " + std::string(kind));
  }
  const auto opened = registry.find(*canonical);
  if (!opened) return reject("not_registered", "bundle not opened");
  return RegisteredBundle{std::move(*canonical), *opened};
}

}  // namespace qm::notebook_state
