// The page row of a template command, inserted inside the command's own
// transaction (svc-file/nodes_templates.h).
#include <sqlite3.h>

#include <utility>

#include "platform/uuid.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "svc-file/nodes_name.h"
#include "svc-file/nodes_shared.h"
#include "svc-file/nodes_siblings.h"
#include "svc-file/nodes_templates.h"
#include "svc-file/position_key.h"

namespace qm::nodes {
namespace nodes_page_copy_detail {

// The one attempt a copy makes: a collision is not retried.
constexpr std::uint32_t kPageCopyAttempts = 1;

// The sibling key the new page takes, checked.
SvcResult<std::string> resolve_key(sqlite::Database& db, const NewNode& node) {
  SiblingQueries siblings(db, node.parent_id);
  auto key = position_key::resolve(node.position, siblings);
  if (!key) return std::unexpected(std::move(key.error()));
  // A key that came out of the resolution must still pass validate; a failure of either step ends
  // the copy before anything is written.
  if (auto valid = position_key::validate(*key); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return key;
}

// What a refused insert means for the caller.
SvcFileError insert_error(sqlite::Database& db, const NewNode& node, const sqlite::Error& e) {
  // The extended code is needed because every constraint failure shares the primary code
  // SQLITE_CONSTRAINT.
  if (e.extended_code == SQLITE_CONSTRAINT_UNIQUE) {
    return svc_error::PositionCollisionUnresolvable{node.parent_id.value_or("<root>"),
                                                    kPageCopyAttempts};
  }
  // SQLite reports this code for a refusal raised by any trigger, so the message text has to
  // single out the parent-kind one. Other triggers fall through to map_write_error.
  if (e.extended_code == SQLITE_CONSTRAINT_TRIGGER &&
      e.message.find(kParentKindMarker) != std::string::npos) {
    return svc_error::ParentKindViolation{
        std::string(node_kind_word(node.kind)),
        node.parent_id ? read_kind(db, *node.parent_id) : std::nullopt};
  }
  return map_write_error(e);
}

}  // namespace nodes_page_copy_detail

SvcResult<NodeRow> insert_page_copy(sqlite::Database& db, const NewNode& node) {
  using namespace nodes_page_copy_detail;
  if (auto named = check_name(node.name); !named) return std::unexpected(std::move(named.error()));
  // A root page has no ancestors, so there is nothing to check. The walk starts at the parent,
  // since the new page has no row yet.
  if (node.parent_id) {
    if (auto open = check_not_archived(db, *node.parent_id, "node_inserted"); !open) {
      return std::unexpected(std::move(open.error()));
    }
  }
  auto key = resolve_key(db, node);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string id = new_uuid_v7();
  // is_template starts at 0, so a page copied from a template is an ordinary page. SQLite keeps
  // the time fixed within one statement, so created_at and updated_at are equal.
  auto stmt = db.cached(
      "INSERT INTO nodes(id, kind, parent_id, name, position, child_count, is_template, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, unixepoch(), unixepoch())");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  (*stmt)->bind(1, id).bind(2, node_kind_word(node.kind)).bind(3, node.parent_id);
  (*stmt)->bind(4, node.name).bind(5, *key);
  if (auto ran = (*stmt)->run(); !ran) return std::unexpected(insert_error(db, node, ran.error()));
  // The row is read back instead of being built from `node`, so columns the insert does not name,
  // such as settings, carry what the database gave them.
  auto row = select_row(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(svc_error::Sqlite{"query returned no rows"});
  return std::move(**row);
}

}  // namespace qm::nodes
