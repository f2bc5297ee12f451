// The documents of rich-text canvases: rows of `rich_text_instances`
// (svc-file/satellite_doc.h), seeded once the canvas exists, replaced by
// `update`, and gone with their canvas through the foreign-key cascade. A
// save never creates a row: a canvas that lost its document stays without.
//
// `get`, `seed` and `update` run on a connection the caller has locked,
// inside the caller's transaction, and neither lock nor begin anything.
// `load` locks the connection itself; `initialize` and `save` run their own
// transaction, refuse a notebook that is not writable (ReadOnlyBundle)
// before locking, and leave the database as it was when they fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.h"
#include "svc-file/bundle.h"
#include "svc-file/satellite_doc.h"
#include "svc-file/sqlite.h"

namespace qm::rich_text_docs {

// The seed documents (ProseMirror, compact): an empty paragraph (47 bytes),
// or an empty first-level heading for a page's opening canvas (65 bytes).
inline constexpr std::string_view kParagraphSeed =
    R"({"type":"doc","content":[{"type":"paragraph"}]})";
inline constexpr std::string_view kHeadingSeed =
    R"({"type":"doc","content":[{"type":"heading","attrs":{"level":1}}]})";

// The source blob every rich-text canvas shares, stored once. Its bytes fix
// the blob's hash, so they never change.
inline constexpr std::string_view kBlankMarker = "pellark:rich_text:blank:v1";

// The seed of a new canvas.
constexpr std::string_view seed_document(bool heading) {
  return heading ? kHeadingSeed : kParagraphSeed;
}

// The document of `instance_id`; none when it has none (or is no canvas).
SvcResult<std::optional<SatelliteDoc>> get(sqlite::Database& db, std::string_view instance_id);

// Inserts the seed document, in heading form when `heading` is set. An id
// that is no canvas is InstanceNotFound; anything else, a second seed
// included, `Sqlite` with SQLite's text.
SvcResult<void> seed(sqlite::Database& db, std::string_view instance_id,
                     std::uint32_t schema_version, bool heading);

// Replaces the document; InstanceNotFound when there is no row.
SvcResult<void> update(sqlite::Database& db, std::string_view instance_id, std::string_view data,
                       std::uint32_t schema_version);

// `get` under the connection mutex; works on a notebook open read-only.
SvcResult<std::optional<SatelliteDoc>> load(const NotebookBundle& notebook,
                                            std::string_view instance_id);

// `seed` in a transaction of its own, `also` (bundle_write.h) committed with
// it.
SvcResult<void> initialize(const NotebookBundle& notebook, std::string_view instance_id,
                           std::uint32_t schema_version, bool heading,
                           const bundle::AlsoCommit<void>& also = {});

// `update` in a transaction of its own, `also` committed with it.
SvcResult<void> save(const NotebookBundle& notebook, std::string_view instance_id,
                     std::string_view data, std::uint32_t schema_version,
                     const bundle::AlsoCommit<void>& also = {});

}  // namespace qm::rich_text_docs
