// The stroke documents of sketch canvases, and the markup strokes of picture
// canvases: rows of `sketch_instances` (svc-file/satellite_doc.h), created
// with the canvas by `seed` or by the first `save` of a picture, replaced by
// `update`, and gone with their canvas through the foreign-key cascade.
//
// `get`, `seed` and `update` run on a connection the caller has locked,
// inside the caller's transaction, and neither lock nor begin anything.
// `load` and `save` lock the connection themselves; `save` runs its own
// transaction, refuses a notebook that is not writable (ReadOnlyBundle)
// before locking, and leaves the database as it was when it fails.
// `create_canvas` places a sketch canvas and its seed in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.h"
#include "svc-file/bundle.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/instances.h"
#include "svc-file/satellite_doc.h"
#include "svc-file/sqlite.h"

namespace qm::sketch_docs {

// The document of a new sketch: no strokes yet (20 bytes).
inline constexpr std::string_view kSeed = R"({"v":1,"strokes":[]})";

// The source blob every sketch canvas shares, stored once: sketches have no
// file of their own. Its bytes fix the blob's hash, so they never change.
inline constexpr std::string_view kBlankMarker = "pellark:sketch:blank:v1";

// The canvas kinds that may hold a stroke document.
bool holds_strokes(std::string_view kind);

// The document of `instance_id`; none when it has none (or is no canvas).
SvcResult<std::optional<SatelliteDoc>> get(sqlite::Database& db, std::string_view instance_id);

// Inserts the seed document. A second seed is ConstraintViolation 1555
// "sketch satellite already seeded for this instance"; an id that is no
// canvas InstanceNotFound; anything else `Sqlite`.
SvcResult<void> seed(sqlite::Database& db, std::string_view instance_id,
                     std::uint32_t schema_version);

// Replaces the document; InstanceNotFound when there is no row.
SvcResult<void> update(sqlite::Database& db, std::string_view instance_id, std::string_view data,
                       std::uint32_t schema_version);

// `get` under the connection mutex; works on a notebook open read-only.
SvcResult<std::optional<SatelliteDoc>> load(const NotebookBundle& notebook,
                                            std::string_view instance_id);

// Stores `data` as the document, seeding the row first when there is none
// (a picture's first strokes), in one transaction.
SvcResult<void> save(const NotebookBundle& notebook, std::string_view instance_id,
                     std::string_view data, std::uint32_t schema_version);

// Inserts the sketch canvas `canvas` (kind "sketch") and its seed document
// with `canvas.schema_version`, both or neither, in one deferred transaction
// under the connection mutex, and answers the canvas as stored. Errors: those
// of `instances::insert_instance` and `seed`, and `Sqlite` for the lock,
// BEGIN and COMMIT.
SvcResult<CanvasInstance> create_canvas(const BundleConnection& conn,
                                        const instances::NewInstance& canvas);

}  // namespace qm::sketch_docs
