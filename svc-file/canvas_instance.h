// A canvas placed on a page, as every reader receives it: `CanvasInstance`,
// one row of table `canvas_instances` with its lifecycle columns read into a
// `Lifecycle`, and the six canvas kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "svc-file/lifecycle.h"
#include "svc-file/sqlite.h"

namespace qm {

// The kind words a canvas may have, exactly as stored.
inline constexpr std::array<std::string_view, 6> kInstanceKinds = {
    "sketch", "picture", "calendar", "database", "rich_text", "spreadsheet"};

// Whether `word` is one of the kinds, byte for byte ("Picture" is not).
bool is_instance_kind(std::string_view word);

struct CanvasInstance {
  std::string id;       // a version-7 UUID, lower case
  std::string page_id;  // the node it lies on
  std::string kind;     // one of kInstanceKinds
  std::string source_hash;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t z_index = 0;  // layer
  std::int64_t z_minor = 0;  // order inside the layer
  std::string settings;      // JSON text as the front end wrote it
  std::uint32_t schema_version = 0;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;
  std::optional<std::string> group_id;
  Lifecycle lifecycle;
  std::optional<std::int64_t> lifecycle_at;  // when it was archived

  // Reads the current row of a statement whose select list is
  // `kSelectInstanceColumns`. A `schema_version` outside the unsigned 32-bit
  // range reads as 0. Lifecycle columns that break the archive rules fail the
  // row as a conversion error of column 14 (`Sqlite`, with the rule's text).
  static SvcResult<CanvasInstance> from_row(const sqlite::Statement& stmt);

  friend bool operator==(const CanvasInstance&, const CanvasInstance&) = default;
};

// The select list `CanvasInstance::from_row` reads, in its column order.
inline constexpr std::string_view kSelectInstanceColumns =
    "SELECT id, page_id, kind, source_hash, x, y, width, height, z_index, settings, "
    "schema_version, created_at, updated_at, group_id, lifecycle, lifecycle_reason, "
    "lifecycle_note, lifecycle_at, z_minor FROM canvas_instances";

}  // namespace qm
