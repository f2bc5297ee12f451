/*
 * Creates, lists and deletes groups, and sets or clears the group of canvases, with plain SQL over
 * one SQLite connection. Each write that takes a BundleConnection passes a lambda to
 * `in_write_transaction`, and every helper inside works on the Database handed to that lambda.
 * Where a write has checks, they are SELECTs that all finish before the first row is changed, and
 * the first one to fail decides the error. Lookups answer in two layers: the outer result tells
 * whether SQLite failed, the inner optional whether a row was there.
 */
#include "svc-file/groups.h"

#include <type_traits>
#include <utility>

#include "platform/uuid.h"
#include "svc-file/bundle_write.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/group.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"

namespace qm::groups {
namespace groups_detail {

// The schema version of the stored form this store writes.
constexpr std::int64_t kSchemaVersion = 1;

// Walks from group ?1 up through its ancestors: ?1 at depth 0, its parent at
// 1, and so on, stopping at depth ?2, so a damaged chain that loops still
// ends.
constexpr std::string_view kAncestry =
    "WITH RECURSIVE anc(id, parent_group_id, depth) AS ("
    "SELECT id, parent_group_id, 0 FROM groups WHERE id = ?1 "
    "UNION ALL "
    "SELECT g.id, g.parent_group_id, anc.depth + 1 "
    "FROM groups g JOIN anc ON g.id = anc.parent_group_id "
    "WHERE anc.depth < ?2) "
    "SELECT id, depth FROM anc";

// Group ?1 with everything nested in it (UNION: each group once, so a damaged
// chain that loops still ends), counted, and the canvases of all of them
// counted, in one statement whatever the size of the subtree.
constexpr std::string_view kSubtreeCounts =
    "WITH RECURSIVE sub(id) AS ("
    "SELECT id FROM groups WHERE id = ?1 "
    "UNION "
    "SELECT g.id FROM groups g JOIN sub ON g.parent_group_id = sub.id) "
    "SELECT (SELECT count(*) FROM sub), "
    "(SELECT count(*) FROM canvas_instances WHERE group_id IN (SELECT id FROM sub))";

// Both stamps come from one statement, in which SQLite keeps the time fixed, so a new group has
// equal created_at and updated_at. They count whole seconds, so groups made close together often
// tie.
constexpr std::string_view kInsert =
    "INSERT INTO groups(id, page_id, parent_group_id, settings, schema_version, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, unixepoch(), unixepoch())";

// Overwriting group_id is also what moves a canvas out of its former group. updated_at is set even
// when the canvas was already in group ?2.
constexpr std::string_view kAssign =
    "UPDATE canvas_instances SET group_id = ?2, updated_at = unixepoch() WHERE id = ?1";
// Keeps the canvas id at ?1 as `kAssign` does, so `update_each` can run either text. There is no
// ?2 here, and binding one would be an error in SQLite.
constexpr std::string_view kClear =
    "UPDATE canvas_instances SET group_id = NULL, updated_at = unixepoch() WHERE id = ?1";

// For queries that must yield a row, where none is a failure of the database rather than a wrong
// id from the caller.
SvcFileError no_rows() { return svc_error::Sqlite{"query returned no rows"}; }

// Whether the one-parameter `sql` with ?1 bound to `key` yields a row.
SvcResult<bool> row_exists(sqlite::Database& db, std::string_view sql, std::string_view key) {
  // The value of the lambda is never looked at: it only fills the optional, and a filled optional
  // means that a row came back.
  auto row = db.first_row(sql, [](const sqlite::Statement&) { return true; }, key);
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return row->has_value();
}

// The first column of the row `sql` yields with ?1 bound to `key`; none
// without a row.
SvcResult<std::optional<std::string>> text_of(sqlite::Database& db, std::string_view sql,
                                              std::string_view key) {
  // The text is copied while the statement stands on its row, because SQLite's column memory does
  // not outlive the next step or the end of the statement.
  auto row = db.first_row(
      sql, [](const sqlite::Statement& stmt) { return std::string(stmt.text(0)); }, key);
  if (!row) return std::unexpected(sqlite_error(row.error()));
  return std::move(*row);
}

// Serves as the existence test too: an empty optional means there is no such group, which callers
// turn into GroupNotFound.
SvcResult<std::optional<std::string>> page_of_group(sqlite::Database& db, std::string_view id) {
  return text_of(db, "SELECT page_id FROM groups WHERE id = ?1", id);
}

// How many ancestors group `id` has, counted up to the walk's bound.
SvcResult<std::uint32_t> ancestry_depth(sqlite::Database& db, std::string_view id) {
  auto stmt = db.prepare(kAncestry);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // The bound is 63 + 1 = 64, one past the deepest legal depth, so the walk goes just far enough
  // to show that a chain is too long.
  stmt->bind(1, id).bind(2, std::int64_t{kMaxDepth + 1});
  std::uint32_t deepest = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(sqlite_error(more.error()));
    if (!*more) return deepest;
    const std::int64_t depth = stmt->int64(1);
    // The maximum is kept because the query has no ORDER BY. An unknown id yields no rows and so
    // 0, the same as a top-level group; `check_parent` therefore settles existence first.
    if (depth > deepest) deepest = static_cast<std::uint32_t>(depth);
  }
}

// The checks of a nested group, in order: the parent exists, lies on the
// page, and leaves room for one more level below it.
SvcResult<void> check_parent(sqlite::Database& db, std::string_view page_id,
                             const std::string& parent_id) {
  auto parent_page = page_of_group(db, parent_id);
  if (!parent_page) return std::unexpected(std::move(parent_page.error()));
  if (!*parent_page) return std::unexpected(svc_error::GroupNotFound{parent_id});
  if (**parent_page != page_id) {
    return std::unexpected(svc_error::GroupCrossPage{"parent_group_on_other_page"});
  }
  auto ancestors = ancestry_depth(db, parent_id);
  if (!ancestors) return std::unexpected(std::move(ancestors.error()));
  // A parent with n ancestors lies at depth n, so its child lies at n + 1. A parent at 62 gives
  // 63, which passes; a parent at 63 gives 64, which is refused and reported as 64.
  const std::uint32_t depth = *ancestors + 1;
  if (depth > kMaxDepth) return std::unexpected(svc_error::GroupDepthExceeded{depth});
  return {};
}

// Reads the stored row instead of building one from the arguments, so the caller gets the
// timestamps that SQLite filled in.
SvcResult<CanvasGroup> read_back(sqlite::Database& db, std::string_view id) {
  auto row =
      db.first_row(std::string(kSelectGroupColumns) + " WHERE id = ?1", &CanvasGroup::from_row, id);
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (!*row) return std::unexpected(no_rows());
  return std::move(**row);
}

// The checks of an assignment, over every listed canvas before any write:
// each exists and lies on the group's page.
SvcResult<void> check_members(sqlite::Database& db, std::string_view page_id,
                              std::span<const std::string> instance_ids) {
  // Stops at the first bad id in list order, which is the one InstanceNotFound names. Duplicates
  // just pass twice, and an empty list passes.
  for (const std::string& id : instance_ids) {
    auto page = text_of(db, "SELECT page_id FROM canvas_instances WHERE id = ?1", id);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!*page) return std::unexpected(svc_error::InstanceNotFound{id});
    if (**page != page_id) {
      return std::unexpected(svc_error::GroupCrossPage{"instance_on_other_page"});
    }
  }
  return {};
}

// Runs `sql` once for each listed canvas, ?1 its id and ?2 `group_id` when
// given.
SvcResult<void> update_each(sqlite::Database& db, std::string_view sql,
                            std::span<const std::string> instance_ids,
                            std::optional<std::string_view> group_id) {
  // Prepared once and reused for the whole list. A failure partway leaves the earlier updates in
  // place, so this must run inside a transaction that rolls them back.
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  for (const std::string& id : instance_ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. On the first
    // pass the reset changes nothing.
    stmt->reset();
    stmt->bind(1, id);
    if (group_id) stmt->bind(2, *group_id);
    if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  }
  return {};
}

}  // namespace groups_detail

SvcResult<CanvasGroup> insert_group(sqlite::Database& db, std::string_view page_id,
                                    const std::optional<std::string>& parent_group_id,
                                    std::string_view settings) {
  using namespace groups_detail;
  // The size counts bytes, not characters: 65536 pass and 65537 are refused.
  if (settings.size() > kMaxSettingsBytes) {
    return std::unexpected(svc_error::InvalidPosition{"group_settings_too_large"});
  }
  auto page = row_exists(db, "SELECT 1 FROM nodes WHERE id = ?1", page_id);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!*page) return std::unexpected(svc_error::NodeNotFound{std::string(page_id)});
  if (parent_group_id) {
    if (auto nested = check_parent(db, page_id, *parent_group_id); !nested) {
      return std::unexpected(std::move(nested.error()));
    }
  }
  // Made here rather than by the database, so the same id can find the row again for `read_back`.
  const std::string id = new_uuid_v7();
  auto stmt = db.prepare(kInsert);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // An empty parent is stored as NULL, which marks a top-level group.
  stmt->bind(1, id).bind(2, page_id).bind(3, parent_group_id).bind(4, settings);
  stmt->bind(5, kSchemaVersion);
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return read_back(db, id);
}

SvcResult<CanvasGroup> create_group(const BundleConnection& conn, std::string_view page_id,
                                    const std::optional<std::string>& parent_group_id,
                                    std::string_view settings) {
  return bundle::in_write_transaction(conn, bundle::Begin::deferred, [&](sqlite::Database& db) {
    return insert_group(db, page_id, parent_group_id, settings);
  });
}

SvcResult<std::vector<CanvasGroup>> list_by_page(const BundleConnection& conn,
                                                 std::string_view page_id) {
  // The guard holds the connection lock until this function returns, so it has to stay alive while
  // `list_by_page_tx` steps through the rows.
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto listed = list_by_page_tx(guard->db(), page_id);
  if (!listed) return std::unexpected(sqlite_error(listed.error()));
  return std::move(*listed);
}

sqlite::Result<std::vector<CanvasGroup>> list_by_page_tx(sqlite::Database& db,
                                                         std::string_view page_id) {
  // The id settles ties within one second, so repeated listings give the same order.
  auto stmt =
      db.prepare(std::string(kSelectGroupColumns) + " WHERE page_id = ?1 ORDER BY created_at, id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, page_id);
  std::vector<CanvasGroup> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    rows.push_back(CanvasGroup::from_row(*stmt));
  }
}

SvcResult<DeleteOutcome> delete_group(const BundleConnection& conn, std::string_view group_id) {
  using namespace groups_detail;
  return bundle::in_write_transaction(
      conn, bundle::Begin::deferred, [&](sqlite::Database& db) -> SvcResult<DeleteOutcome> {
        // Needed apart from the count below, which yields a row of zeros for an unknown group and
        // so could not tell it from a real one.
        auto found = row_exists(db, "SELECT 1 FROM groups WHERE id = ?1", group_id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::unexpected(svc_error::GroupNotFound{std::string(group_id)});
        // Must come before the DELETE: afterwards the nested groups are gone and their canvases no
        // longer point at them.
        auto counts = db.first_row(
            kSubtreeCounts,
            [](const sqlite::Statement& stmt) {
              const std::int64_t groups = stmt.int64(0);
              const std::int64_t members = stmt.int64(1);
              // The count includes the group itself, hence the minus one: a group with three
              // nested in it counts 4 and reports 3. The guards keep a zero from wrapping round to
              // a huge unsigned number.
              return DeleteOutcome{groups > 1 ? static_cast<std::uint64_t>(groups - 1) : 0,
                                   members > 0 ? static_cast<std::uint64_t>(members) : 0};
            },
            group_id);
        if (!counts) return std::unexpected(sqlite_error(counts.error()));
        if (!*counts) return std::unexpected(no_rows());
        // Names one row only; the schema's foreign-key actions remove the nested groups and set
        // group_id to NULL on the canvases.
        auto stmt = db.prepare("DELETE FROM groups WHERE id = ?1");
        if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
        stmt->bind(1, group_id);
        if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
        return **counts;
      });
}

SvcResult<void> assign_instances(const BundleConnection& conn, std::string_view group_id,
                                 std::span<const std::string> instance_ids) {
  using namespace groups_detail;
  return bundle::in_write_transaction(
      conn, bundle::Begin::deferred, [&](sqlite::Database& db) -> SvcResult<void> {
        auto page = page_of_group(db, group_id);
        if (!page) return std::unexpected(std::move(page.error()));
        if (!*page) return std::unexpected(svc_error::GroupNotFound{std::string(group_id)});
        // The whole list is checked against the group's own page before `update_each` writes its
        // first row.
        if (auto checked = check_members(db, **page, instance_ids); !checked) return checked;
        return update_each(db, kAssign, instance_ids, group_id);
      });
}

SvcResult<void> clear_instances(const BundleConnection& conn,
                                std::span<const std::string> instance_ids) {
  using namespace groups_detail;
  return bundle::in_write_transaction(conn, bundle::Begin::deferred, [&](sqlite::Database& db) {
    // Without a lookup first, an id that matches no row is simply an UPDATE of nothing and not an
    // error.
    return update_each(db, kClear, instance_ids, std::nullopt);
  });
}

}  // namespace qm::groups
