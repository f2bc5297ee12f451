// The canvas store: the rows of table `canvas_instances` of an open notebook.
// A canvas is inserted on top of its layer, read one at a time or listed per
// page in layer order (`z_index`, `z_minor`, `created_at`, `id`), moved,
// resized, re-layered and given new settings, and deleted. The schema's
// triggers keep the source blob's reference count (raised by an insert,
// lowered by a delete, which stamps `deleted_at` when it reaches 0), refuse a
// change of `source_hash` ("canvas_instances.source_hash is immutable"), and
// cascade a delete to the canvas's documents, events and dataset.
//
// Writes refuse a read-only notebook with ReadOnlyBundle before anything is
// locked; reads work on it. Each write runs in one immediate transaction
// under the connection mutex and is rolled back whole when any step fails.
// Missing references are named: NodeNotFound (the page),
// InstanceSourceMissing (the blob), InstanceNotFound (the canvas); every other
// failure, a row whose lifecycle columns break the archive rules included, is
// `Sqlite` with its text. Nothing here audits: the commands do.
//
// The `_tx` operations, `insert_instance` and `select_by_id` run on a
// connection the caller has locked, inside the caller's transaction, and
// never lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_write.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/sqlite.h"

namespace qm::instances {

// A canvas to place on a page.
struct NewInstance {
  std::string page_id;  // any node: only its existence is checked
  std::string kind;     // one of kInstanceKinds
  std::string source_hash;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t z_index = 0;
  std::string settings;
  std::uint32_t schema_version = 0;
};

// What an update sets. Without `z_minor` a canvas that stays in its layer
// keeps its place there, and one that changes layer goes on top of the new
// one; a given `z_minor` is stored as it is.
struct InstanceChange {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t z_index = 0;
  std::optional<std::int64_t> z_minor;
  std::string settings;
};

// Inserts the canvas under a new id, on top of its layer (one more than the
// largest `z_minor` of the page's canvases with that `z_index`, archived ones
// counted; 0 in an empty layer), and answers the row read back. Checks, in
// order: the kind (UnknownInstanceKind, before any SQL), the page
// (NodeNotFound), the blob (InstanceSourceMissing).
SvcResult<CanvasInstance> insert_instance(sqlite::Database& db, const NewInstance& instance);

// `insert_instance` in a transaction of its own; `also` (bundle_write.h)
// commits with the new row.
SvcResult<CanvasInstance> create_instance(const BundleConnection& conn, const NewInstance& instance,
                                          const bundle::AlsoCommit<CanvasInstance>& also = {});

// The canvas with that id; none when there is none (ids compare exactly).
SvcResult<std::optional<CanvasInstance>> get_instance(const BundleConnection& conn,
                                                      std::string_view id);
SvcResult<std::optional<CanvasInstance>> select_by_id(sqlite::Database& db, std::string_view id);

// Every canvas of the page, archived ones too, in layer order; an unknown
// page has none. One row that cannot be read fails the whole listing.
SvcResult<std::vector<CanvasInstance>> list_by_page(const BundleConnection& conn,
                                                    std::string_view page_id);
SvcResult<std::vector<CanvasInstance>> list_by_page_tx(sqlite::Database& db,
                                                       std::string_view page_id);

// Applies `change` and answers the row read back; InstanceNotFound for an
// unknown id. Kind, source, group and lifecycle stay as they are. A change
// the schema refuses (a negative `z_minor`, a size below 1) is `Sqlite` and
// leaves the row as it was. `also` commits with the row read back.
SvcResult<CanvasInstance> update_instance(const BundleConnection& conn, std::string_view id,
                                          const InstanceChange& change,
                                          const bundle::AlsoCommit<CanvasInstance>& also = {});

// Deletes the canvas (and by cascade what hangs off it); InstanceNotFound for
// an unknown id. Its index rows, tags and metadata are the caller's to purge,
// in `also`, which commits with the deletion.
SvcResult<void> delete_instance(const BundleConnection& conn, std::string_view id,
                                const bundle::AlsoCommit<void>& also = {});

}  // namespace qm::instances
