/*
 * Binds the shared document statements of `satellite_doc` to the sketch table and gives their
 * failures a meaning for sketches. `get`, `seed` and `update` work on a database the caller has
 * locked; `save` and `create_canvas` combine them inside a transaction of their own, so a seed is
 * kept only together with what follows or precedes it. No state is held between calls.
 */
#include "svc-file/sketch_docs.h"

#include <sqlite3.h>

#include <utility>

#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"

namespace qm::sketch_docs {
namespace sketch_docs_detail {

using satellite_doc::DocTable;

constexpr std::string_view kAlreadySeeded = "sketch satellite already seeded for this instance";

}  // namespace sketch_docs_detail

bool holds_strokes(std::string_view kind) { return kind == "sketch" || kind == "picture"; }

SvcResult<std::optional<SatelliteDoc>> get(sqlite::Database& db, std::string_view instance_id) {
  using namespace sketch_docs_detail;
  return satellite_doc::select(db, DocTable::sketch, instance_id);
}

SvcResult<void> seed(sqlite::Database& db, std::string_view instance_id,
                     std::uint32_t schema_version) {
  using namespace sketch_docs_detail;
  auto inserted = satellite_doc::insert(db, DocTable::sketch, instance_id, kSeed, schema_version);
  if (inserted) return {};
  // The insert is tried without a look-up, and the extended code tells the cases apart: both
  // constraints share the primary code 19, so that one would not do. A trigger's refusal, for
  // example, takes the default branch.
  switch (inserted.error().extended_code) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return std::unexpected(svc_error::ConstraintViolation{SQLITE_CONSTRAINT_PRIMARYKEY,
                                                            std::string(kAlreadySeeded)});
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return std::unexpected(svc_error::InstanceNotFound{std::string(instance_id)});
    default:
      return std::unexpected(sqlite_error(inserted.error()));
  }
}

SvcResult<void> update(sqlite::Database& db, std::string_view instance_id, std::string_view data,
                       std::uint32_t schema_version) {
  using namespace sketch_docs_detail;
  return satellite_doc::update(db, DocTable::sketch, instance_id, data, schema_version);
}

SvcResult<std::optional<SatelliteDoc>> load(const NotebookBundle& notebook,
                                            std::string_view instance_id) {
  using namespace sketch_docs_detail;
  return satellite_doc::load(notebook, DocTable::sketch, instance_id);
}

SvcResult<void> save(const NotebookBundle& notebook, std::string_view instance_id,
                     std::string_view data, std::uint32_t schema_version) {
  return satellite_doc::in_write_transaction(
      notebook, [&](sqlite::Database& db) -> SvcResult<void> {
        // Look-up, seed and update share one transaction, so the answer found here still holds
        // when the row is written.
        auto existing = get(db, instance_id);
        if (!existing) return std::unexpected(std::move(existing.error()));
        // Two levels: an empty `existing` is a failed read, an empty `*existing` is a canvas
        // without a document. For an id that is no canvas, `seed` then answers InstanceNotFound.
        if (!*existing) {
          if (auto seeded = seed(db, instance_id, schema_version); !seeded) return seeded;
        }
        return update(db, instance_id, data, schema_version);
      });
}

SvcResult<CanvasInstance> create_canvas(const BundleConnection& conn,
                                        const instances::NewInstance& canvas) {
  // Declared before `tx` and so destroyed after it: a rollback on an early return still runs under
  // the lock.
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto tx = sqlite::Transaction::begin_deferred(guard->db());
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  auto created = instances::insert_instance(guard->db(), canvas);
  if (!created) return created;  // `tx` rolls back as it goes
  // The seed needs the id that the insert has just given, so the canvas has to come first.
  if (auto seeded = seed(guard->db(), created->id, canvas.schema_version); !seeded) {
    return std::unexpected(std::move(seeded.error()));
  }
  // Until this succeeds nothing is kept; if it fails, `tx` still rolls back on return.
  if (auto done = tx->commit(); !done) return std::unexpected(sqlite_error(done.error()));
  return created;
}

}  // namespace qm::sketch_docs
