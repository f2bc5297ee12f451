#include "svc-file/nodes_move.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "svc-file/bundle_connection.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"
#include "svc-file/nodes_shared.h"
#include "svc-file/nodes_siblings.h"
#include "svc-file/position_key.h"

namespace qm::nodes {
namespace nodes_move_detail {

constexpr std::string_view kMovedOp = "node_moved";

SvcResult<MoveOutcome> rejected(MoveRejection rejection) {
  return MoveOutcome{Rejected{std::move(rejection)}};
}

// A key function's failure as the handler answers it: its full display text.
std::expected<std::string, MoveRejection> key_or_rejection(SvcResult<std::string> key) {
  if (!key) return std::unexpected(MoveRejection{PositionRejection{key.error().display()}});
  return std::move(*key);
}

// The bare reason word of a key that is not fit to store.
std::string invalid_key_reason(const SvcFileError& error) {
  if (const auto* e = error.get<svc_error::InvalidPosition>()) return e->reason;
  return error.display();
}

// What the locked part of a move came to, with the moved node's kind word
// for the events emitted once the connection is free.
struct LockedMove {
  MoveOutcome outcome;
  std::string kind;
};

// The kind of the new parent as a refusal reports it: none at the root
// level, or when it cannot be read.
std::optional<NodeKind> parent_kind_of(sqlite::Database& db,
                                       const std::optional<std::string>& new_parent) {
  if (!new_parent) return std::nullopt;
  const std::optional<std::string> word = read_kind(db, *new_parent);
  if (!word) return std::nullopt;
  auto kind = node_kind_from_word(*word);
  return kind ? std::optional<NodeKind>(*kind) : std::nullopt;
}

// The write, retried past a sibling that holds the key. Answers none when
// the row was written, or the rejection that ends the move.
SvcResult<std::optional<MoveRejection>> write_move(sqlite::Database& db, std::string_view id,
                                                   NodeKind kind,
                                                   const std::optional<std::string>& new_parent,
                                                   std::string_view key) {
  const MoveRejection gave_up =
      CollisionRejection{new_parent.value_or("<root>"), kReportedMoveRetries};
  std::string current(key);
  for (int attempt = 1; attempt <= kMoveAttempts; ++attempt) {
    auto stmt = db.prepare(
        "UPDATE nodes SET parent_id = ?1, position = ?2, updated_at = unixepoch() WHERE id = ?3");
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    stmt->bind(1, new_parent).bind(2, current).bind(3, id);
    auto ran = stmt->run();
    if (ran) return std::nullopt;
    const sqlite::Error& e = ran.error();
    if (e.extended_code == SQLITE_CONSTRAINT_TRIGGER &&
        e.message.find(kParentKindMarker) != std::string::npos) {
      return ParentKindRejection{kind, parent_kind_of(db, new_parent)};
    }
    if (e.extended_code != SQLITE_CONSTRAINT_UNIQUE) return std::unexpected(map_write_error(e));
    // A sibling holds the key: read it back and try just past it.
    auto taken = probe_collision(db, new_parent, current);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken || attempt == kMoveAttempts) return gave_up;
    auto next = position_key::after(**taken);
    if (!next) return gave_up;
    current = std::move(*next);
  }
  return gave_up;
}

// The move under the connection mutex, from the first read to the read-back.
SvcResult<LockedMove> move_locked(sqlite::Database& db, std::string_view id,
                                  const std::optional<std::string>& new_parent,
                                  std::string_view key) {
  auto word = select_kind(db, id);
  if (!word) return std::unexpected(std::move(word.error()));
  if (!*word) return LockedMove{Rejected{NotFoundRejection{std::string(id)}}, "<unknown>"};
  auto kind = node_kind_from_word(**word);
  if (!kind) return std::unexpected(svc_error::Sqlite{std::move(kind.error())});
  LockedMove locked{Rejected{}, std::move(**word)};

  if (auto open = check_not_archived(db, id, kMovedOp); !open) {
    return std::unexpected(std::move(open.error()));
  }
  if (new_parent) {
    if (auto open = check_not_archived(db, *new_parent, kMovedOp); !open) {
      return std::unexpected(std::move(open.error()));
    }
  }
  auto refused = check_cycle_and_depth(db, id, new_parent);
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused) {
    // Emitted while the connection is held: nothing else waits on it here.
    audit_move_rejection(id, locked.kind, **refused);
    locked.outcome = Rejected{std::move(**refused)};
    return locked;
  }

  auto written = write_move(db, id, *kind, new_parent, key);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) {
    locked.outcome = Rejected{std::move(**written)};
    return locked;
  }
  auto row = select_row(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(svc_error::Sqlite{"query returned no rows"});
  locked.outcome = Moved{std::move(**row)};
  return locked;
}

// Whether a rejection is audited once the connection is free (the cycle and
// depth refusals were audited under it; not-found and position ones never).
bool audited_after_release(const MoveRejection& rejection) {
  return std::holds_alternative<ParentKindRejection>(rejection) ||
         std::holds_alternative<CollisionRejection>(rejection);
}

}  // namespace nodes_move_detail

std::expected<std::string, MoveRejection> key_among(const NodePosition& position,
                                                    std::span<const NodeRow> children) {
  using namespace nodes_move_detail;
  using Type = NodePosition::Type;
  if (position.type == Type::Append || position.type == Type::Prepend) {
    if (children.empty()) return std::string(position_key::kFirstKey);
    return key_or_rejection(position.type == Type::Append
                                ? position_key::after(children.back().position)
                                : position_key::before(children.front().position));
  }
  const auto it = std::ranges::find(children, position.sibling_id, &NodeRow::id);
  if (it == children.end()) {
    return std::unexpected(MoveRejection{PositionRejection{"sibling_id_not_under_parent"}});
  }
  if (position.type == Type::After) {
    const auto next = it + 1;
    return key_or_rejection(next == children.end()
                                ? position_key::after(it->position)
                                : position_key::between(it->position, next->position));
  }
  return key_or_rejection(it == children.begin()
                              ? position_key::before(it->position)
                              : position_key::between((it - 1)->position, it->position));
}

SvcResult<MoveOutcome> move_node(const BundleConnection& conn, std::string_view id,
                                 const std::optional<std::string>& new_parent, std::string_view key,
                                 const bundle::AlsoCommit<NodeRow>& also) {
  using namespace nodes_move_detail;
  if (auto valid = position_key::validate(key); !valid) {
    return rejected(PositionRejection{invalid_key_reason(valid.error())});
  }
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  SvcResult<LockedMove> locked;
  {
    auto guard = bundle::lock_connection(conn);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const bundle::AlsoCommit<LockedMove> also_moved =
        also ? bundle::AlsoCommit<LockedMove>([&](sqlite::Database& db, const LockedMove& done) {
          if (const auto* moved = std::get_if<Moved>(&done.outcome)) also(db, moved->node);
        })
             : nullptr;
    locked = bundle::with_also(
        guard->db(), [&] { return move_locked(guard->db(), id, new_parent, key); }, also_moved);
  }
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (const auto* moved = std::get_if<Moved>(&locked->outcome)) {
    audit_success(kMovedOp, moved->node);
  } else if (const auto& refusal = std::get<Rejected>(locked->outcome).rejection;
             audited_after_release(refusal)) {
    audit_move_rejection(id, locked->kind, refusal);
  }
  return std::move(locked->outcome);
}

SvcResult<std::optional<MoveRejection>> check_cycle_and_depth(
    sqlite::Database& db, std::string_view id, const std::optional<std::string>& new_parent) {
  if (!new_parent) return std::nullopt;
  const MoveRejection cycle = CycleRejection{std::string(id), *new_parent};
  if (*new_parent == id) return cycle;
  // The new parent at depth 0, then its ancestors up to its root, one
  // lookup each; bounded, so a damaged tree whose parents loop still ends.
  std::string current = *new_parent;
  std::int64_t deepest = 0;
  for (;; ++deepest) {
    if (current == id) return cycle;
    if (deepest + 1 >= kAncestorWalkBound) break;
    auto link = parent_link(db, current);
    if (!link) return std::unexpected(std::move(link.error()));
    if (!*link || !(*link)->parent_id) break;
    current = std::move(*(*link)->parent_id);
  }
  if (deepest >= kMoveDepthRefused) return DepthRejection{kReportedDepthLimit};
  return std::nullopt;
}

void audit_move_rejection(std::string_view id, std::string_view kind,
                          const MoveRejection& rejection) {
  struct Event {
    std::string_view op;
    std::string_view reason;
  };
  std::optional<Event> event;
  if (std::holds_alternative<CycleRejection>(rejection)) {
    event = Event{"move_rejected_cycle", "would_create_cycle"};
  } else if (std::holds_alternative<DepthRejection>(rejection)) {
    event = Event{"move_rejected_depth_limit", "would_exceed_depth_limit"};
  } else if (std::holds_alternative<ParentKindRejection>(rejection)) {
    event = Event{"move_rejected_parent_kind", "parent_kind_violation"};
  } else if (std::holds_alternative<CollisionRejection>(rejection)) {
    event = Event{"invalid_position", "position_collision_unresolvable"};
  }
  if (event) audit_failure(event->op, id, kind, event->reason);
}

}  // namespace qm::nodes
