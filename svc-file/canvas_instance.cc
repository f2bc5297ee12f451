#include "svc-file/canvas_instance.h"

#include <algorithm>
#include <limits>

#include "svc-file/errors/database.h"

namespace qm {
namespace canvas_instance_detail {

// Column indexes of `kSelectInstanceColumns`.
enum Column : int {
  kId,
  kPageId,
  kKind,
  kSourceHash,
  kX,
  kY,
  kWidth,
  kHeight,
  kZIndex,
  kSettings,
  kSchemaVersion,
  kCreatedAt,
  kUpdatedAt,
  kGroupId,
  kLifecycle,
  kLifecycleReason,
  kLifecycleNote,
  kLifecycleAt,
  kZMinor,
};

std::optional<std::string_view> optional_view(const sqlite::Statement& stmt, int col) {
  if (stmt.is_null(col)) return std::nullopt;
  return stmt.text(col);
}

std::optional<std::int64_t> optional_int(const sqlite::Statement& stmt, int col) {
  if (stmt.is_null(col)) return std::nullopt;
  return stmt.int64(col);
}

// A stored version that does not fit reads as 0, which no writer stores.
std::uint32_t narrow_schema_version(std::int64_t stored) {
  if (stored < 0 || stored > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(stored);
}

}  // namespace canvas_instance_detail

bool is_instance_kind(std::string_view word) {
  return std::ranges::find(kInstanceKinds, word) != kInstanceKinds.end();
}

SvcResult<CanvasInstance> CanvasInstance::from_row(const sqlite::Statement& stmt) {
  using namespace canvas_instance_detail;
  auto lifecycle =
      Lifecycle::from_columns(stmt.text(kLifecycle), optional_view(stmt, kLifecycleReason),
                              optional_view(stmt, kLifecycleNote));
  if (!lifecycle) {
    return std::unexpected(svc_error::Sqlite{"conversion error in column 14 (lifecycle): " +
                                             lifecycle.error().display()});
  }
  CanvasInstance row;
  row.id = std::string(stmt.text(kId));
  row.page_id = std::string(stmt.text(kPageId));
  row.kind = std::string(stmt.text(kKind));
  row.source_hash = std::string(stmt.text(kSourceHash));
  row.x = stmt.int64(kX);
  row.y = stmt.int64(kY);
  row.width = stmt.int64(kWidth);
  row.height = stmt.int64(kHeight);
  row.z_index = stmt.int64(kZIndex);
  row.settings = std::string(stmt.text(kSettings));
  row.schema_version = narrow_schema_version(stmt.int64(kSchemaVersion));
  row.created_at = stmt.int64(kCreatedAt);
  row.updated_at = stmt.int64(kUpdatedAt);
  row.group_id = stmt.optional_text(kGroupId);
  row.lifecycle = std::move(*lifecycle);
  row.lifecycle_at = optional_int(stmt, kLifecycleAt);
  row.z_minor = stmt.int64(kZMinor);
  return row;
}

}  // namespace qm
