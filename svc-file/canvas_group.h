// A canvas group as every reader receives it: `CanvasGroup`, one row of table
// `groups`, with its reply form (written by the records engine, null for the
// parent of a top-level group).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"
#include "svc-file/sqlite.h"

namespace qm {

struct CanvasGroup {
  std::string id;                              // a version-7 UUID, lower case
  std::string page_id;                         // the node it lies on
  std::optional<std::string> parent_group_id;  // none for a top-level group
  std::string settings;                        // as the front end wrote it, never parsed
  std::uint32_t schema_version = 0;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;

  // Reads the current row of a statement whose select list is
  // `kSelectGroupColumns`. A `schema_version` outside the unsigned 32-bit
  // range reads as 0.
  static CanvasGroup from_row(const sqlite::Statement& stmt);

  friend bool operator==(const CanvasGroup&, const CanvasGroup&) = default;

  static constexpr auto kRecord = records::record<CanvasGroup>(
      "CanvasGroup", records::field("id", &CanvasGroup::id),
      records::field("page_id", &CanvasGroup::page_id),
      records::optional("parent_group_id", &CanvasGroup::parent_group_id),
      records::field("settings", &CanvasGroup::settings),
      records::field("schema_version", &CanvasGroup::schema_version),
      records::field("created_at", &CanvasGroup::created_at),
      records::field("updated_at", &CanvasGroup::updated_at));
};

// The select list `CanvasGroup::from_row` reads, in its column order.
inline constexpr std::string_view kSelectGroupColumns =
    "SELECT id, page_id, parent_group_id, settings, schema_version, created_at, updated_at "
    "FROM groups";

}  // namespace qm
