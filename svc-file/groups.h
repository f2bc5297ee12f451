// The canvas group store: the rows of table `groups` of an open notebook and
// the `group_id` of its canvases. A group lies on one page, may name a parent
// group on the same page, nests at most 64 deep (depths 0 to 63), and never
// changes after it is made; its settings text (at most 65536 bytes) is kept
// as it came and never parsed. A canvas belongs to at most one group.
//
// The schema does the rest: deleting a page deletes its groups, deleting a
// group deletes every group nested in it, and a canvas whose group goes keeps
// its row with no group.
//
// Writes refuse a read-only notebook with ReadOnlyBundle before anything is
// locked; listing works on it. Each write runs in one transaction under the
// connection mutex and is rolled back whole when any step fails. Refusals
// are named: InvalidPosition ("group_settings_too_large"), NodeNotFound (the
// page), GroupNotFound, GroupCrossPage ("parent_group_on_other_page",
// "instance_on_other_page"), GroupDepthExceeded (the refused depth),
// InstanceNotFound; every other failure is `Sqlite` with its text. Nothing
// here audits: the commands do.
//
// `insert_group` and `list_by_page_tx` run on a connection the caller has
// locked, inside the caller's transaction, and never lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/canvas_group.h"
#include "svc-file/sqlite.h"

namespace qm::groups {

// The largest settings text a group takes, in UTF-8 bytes.
inline constexpr std::size_t kMaxSettingsBytes = 65536;
// The deepest a group may lie: a top-level group has depth 0.
inline constexpr std::uint32_t kMaxDepth = 63;

// What a deletion took with it.
struct DeleteOutcome {
  std::uint64_t cascaded_child_groups = 0;  // groups nested in it, at any depth
  std::uint64_t ungrouped_instances = 0;    // canvases of all those groups
  friend bool operator==(DeleteOutcome, DeleteOutcome) = default;
};

// Inserts a group on page `page_id` (any node: only its existence is
// checked), inside `parent_group_id` when given, and answers the row read
// back. Checks, in order: the settings' size (before any SQL), the page, the
// parent, the parent's page, the new depth.
SvcResult<CanvasGroup> insert_group(sqlite::Database& db, std::string_view page_id,
                                    const std::optional<std::string>& parent_group_id,
                                    std::string_view settings);

// `insert_group` in a transaction of its own.
SvcResult<CanvasGroup> create_group(const BundleConnection& conn, std::string_view page_id,
                                    const std::optional<std::string>& parent_group_id,
                                    std::string_view settings);

// The groups of the page, oldest first (ties by id); an unknown page has
// none.
SvcResult<std::vector<CanvasGroup>> list_by_page(const BundleConnection& conn,
                                                 std::string_view page_id);
sqlite::Result<std::vector<CanvasGroup>> list_by_page_tx(sqlite::Database& db,
                                                         std::string_view page_id);

// Deletes the group and everything nested in it; its canvases and theirs
// stay on the page with no group.
SvcResult<DeleteOutcome> delete_group(const BundleConnection& conn, std::string_view group_id);

// Puts every listed canvas into the group (moving it out of any other), or,
// when one of them is unknown or lies on another page, none of them. The
// group must exist even when the list is empty.
SvcResult<void> assign_instances(const BundleConnection& conn, std::string_view group_id,
                                 std::span<const std::string> instance_ids);

// Takes every listed canvas out of its group; unknown ids change nothing.
SvcResult<void> clear_instances(const BundleConnection& conn,
                                std::span<const std::string> instance_ids);

}  // namespace qm::groups
