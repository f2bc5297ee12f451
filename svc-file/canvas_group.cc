#include "svc-file/canvas_group.h"

#include <limits>

namespace qm {
namespace canvas_group_detail {

// Column indexes of `kSelectGroupColumns`.
enum Column : int {
  kId,
  kPageId,
  kParentGroupId,
  kSettings,
  kSchemaVersion,
  kCreatedAt,
  kUpdatedAt,
};

// A stored version that does not fit reads as 0, which no writer stores.
std::uint32_t narrow_schema_version(std::int64_t stored) {
  if (stored < 0 || stored > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(stored);
}

}  // namespace canvas_group_detail

CanvasGroup CanvasGroup::from_row(const sqlite::Statement& stmt) {
  using namespace canvas_group_detail;
  return {
      .id = std::string(stmt.text(kId)),
      .page_id = std::string(stmt.text(kPageId)),
      .parent_group_id = stmt.optional_text(kParentGroupId),
      .settings = std::string(stmt.text(kSettings)),
      .schema_version = narrow_schema_version(stmt.int64(kSchemaVersion)),
      .created_at = stmt.int64(kCreatedAt),
      .updated_at = stmt.int64(kUpdatedAt),
  };
}

}  // namespace qm
