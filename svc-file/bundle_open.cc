// Opening an existing bundle. The lock comes first, before anything is read,
// so two openers can never both get past it; every later failure releases
// what was taken in reverse order (connection, then lock).
#include "svc-file/bundle.h"
#include "svc-file/bundle_sweep.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/notebook.h"
#include "svc-file/migrations.h"
#include "svc-file/migrations_rollback.h"
#include "toolkit/audit_emit.h"

namespace qm {
namespace bundle_open_detail {

namespace fs = std::filesystem;

// An older database: a rollback copy first (no migration without one), then
// the migration and its audit event.
SvcResult<void> migrate_older(const BundleConnection& conn, const fs::path& root,
                              const std::string& notebook_id, std::uint32_t observed,
                              const Clock& clock, const FreeSpaceFn& free_space_fn) {
  auto copy =
      migrations::ensure_rollback_copy(conn, root, notebook_id, observed, clock, free_space_fn);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto outcome = migrations::migrate_to_latest(conn);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "schema_migrated",
                           {{"notebook_id", notebook_id},
                            {"from_version", outcome->from_version},
                            {"to_version", outcome->to_version}});
  return {};
}

// Classifies the database's version and acts on it; a database one version
// newer leaves `conn` marked read-only.
SvcResult<void> settle_schema(BundleConnection& conn, const fs::path& root,
                              const std::string& notebook_id, const Clock& clock,
                              const FreeSpaceFn& free_space_fn) {
  auto schema = bundle::classify_schema_version(conn);
  if (!schema) return std::unexpected(std::move(schema.error()));
  switch (schema->kind) {
    case bundle::SchemaClass::Current:
      // Nothing is pending; running it anyway keeps one path to the schema.
      if (auto r = migrations::migrate_to_latest(conn); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return {};
    case bundle::SchemaClass::Older:
      return migrate_older(conn, root, notebook_id, schema->observed, clock, free_space_fn);
    case bundle::SchemaClass::OneNewer:
      audit_emit::emit_success(audit_emit::kBundleLifecycle, "bundle_opened_read_only",
                               {{"notebook_id", notebook_id},
                                {"observed", schema->observed},
                                {"max_supported", bundle::kReadOnlyVersionsAhead}});
      conn.read_only = true;
      return {};
    case bundle::SchemaClass::TooNew:
      audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "schema_rejected_too_new",
                               {{"notebook_id", notebook_id},
                                {"observed", schema->observed},
                                {"max_supported", bundle::kReadOnlyVersionsAhead}});
      return std::unexpected(svc_error::SchemaTooNew{schema->observed});
  }
  return {};
}

}  // namespace bundle_open_detail

SvcResult<NotebookBundle> NotebookBundle::open(const std::filesystem::path& path,
                                               const Clock& clock,
                                               const FreeSpaceFn& free_space_fn) {
  using namespace bundle_open_detail;
  // Declared before the connection, so a failure drops the connection first.
  auto lock = lock::acquire_bundle_lock(path, clock);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto manifest = bundle::read_checked_manifest(path);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  auto root = canonicalize(path);
  if (!root) return std::unexpected(svc_error::NotebookIo{"canonicalize", std::move(root.error())});
  lock->set_notebook_id(manifest->notebook_id);

  // What killed work left behind goes while the lock keeps every writer out.
  bundle::sweep_temporary_files(*root);

  // A missing database is created empty (version 0) and migrated below.
  auto conn = bundle::open_connection(*root / bundle::kDatabaseFileName);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = settle_schema(*conn, *root, manifest->notebook_id, clock, free_space_fn); !r) {
    return std::unexpected(std::move(r.error()));
  }

  bundle::report_notebook_open("opened", manifest->notebook_id, path);
  return NotebookBundle(std::move(*root), std::move(*manifest), std::move(*conn), std::move(*lock));
}

}  // namespace qm
