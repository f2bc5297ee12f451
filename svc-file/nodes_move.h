// Moving a node of the notebook tree under another parent, among its
// siblings, or to the root level. A move the tree's rules forbid (a cycle,
// the depth limit, the parent kind rules, a missing node or sibling, a key
// that stays taken) is not an error but an outcome, `MoveOutcome` "rejected"
// with a typed `MoveRejection`, so that the front end can explain it; only
// genuine failures (read-only notebook, archived subtree, database errors)
// are SvcFileError values.
//
// The move writes one row (its parent, key and change time); the moved
// node's subtree follows it, and the schema's triggers enforce the kind rules
// and keep both parents' child counts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.h"
#include "records/record.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_write.h"
#include "svc-file/node_row.h"
#include "svc-file/node_row_codec.h"
#include "svc-file/sqlite.h"

namespace qm::nodes {

// The deepest new parent's ancestor depth that refuses a move (the parent
// itself is depth 0), the bound of the ancestor walk, and the depth that a
// refusal reports.
inline constexpr std::int64_t kMoveDepthRefused = 63;
inline constexpr std::int64_t kAncestorWalkBound = 64;
inline constexpr std::uint32_t kReportedDepthLimit = 64;
// Write attempts of a move whose key collides with a sibling's: one and
// three retries; a refusal always reports the three.
inline constexpr int kMoveAttempts = 4;
inline constexpr std::uint32_t kReportedMoveRetries = 3;

// The reasons of a refused move, each with the fields its reply carries.
struct CycleRejection {
  std::string source;  // the node to move
  std::string target;  // the requested new parent
  static constexpr auto kRecord = records::record<CycleRejection>(
      "WouldCreateCycle", records::field("source", &CycleRejection::source),
      records::field("target", &CycleRejection::target));
  friend bool operator==(const CycleRejection&, const CycleRejection&) = default;
};
struct ParentKindRejection {
  NodeKind kind = NodeKind::notebook;   // the node to move
  std::optional<NodeKind> parent_kind;  // none: the root level, or unreadable
  static constexpr auto kRecord = records::record<ParentKindRejection>(
      "ParentKindViolation", records::field("kind", &ParentKindRejection::kind),
      records::optional("parent_kind", &ParentKindRejection::parent_kind));
  friend bool operator==(const ParentKindRejection&, const ParentKindRejection&) = default;
};
struct NotFoundRejection {
  std::string id;
  static constexpr auto kRecord = records::record<NotFoundRejection>(
      "NodeNotFound", records::field("id", &NotFoundRejection::id));
  friend bool operator==(const NotFoundRejection&, const NotFoundRejection&) = default;
};
struct PositionRejection {
  std::string reason;
  static constexpr auto kRecord = records::record<PositionRejection>(
      "InvalidPosition", records::field("reason", &PositionRejection::reason));
  friend bool operator==(const PositionRejection&, const PositionRejection&) = default;
};
struct DepthRejection {
  std::uint32_t observed_at_depth = kReportedDepthLimit;
  static constexpr auto kRecord = records::record<DepthRejection>(
      "WouldExceedDepthLimit",
      records::field("observed_at_depth", &DepthRejection::observed_at_depth));
  friend bool operator==(const DepthRejection&, const DepthRejection&) = default;
};
struct CollisionRejection {
  std::string parent_id;  // "<root>" at the root level
  std::uint32_t attempted_retries = kReportedMoveRetries;
  static constexpr auto kRecord = records::record<CollisionRejection>(
      "PositionCollisionUnresolvable", records::field("parent_id", &CollisionRejection::parent_id),
      records::field("attempted_retries", &CollisionRejection::attempted_retries));
  friend bool operator==(const CollisionRejection&, const CollisionRejection&) = default;
};

// Why a move was refused; written as an object whose key "rejection" names
// the reason, followed by the reason's fields.
struct MoveRejection : std::variant<CycleRejection, ParentKindRejection, NotFoundRejection,
                                    PositionRejection, DepthRejection, CollisionRejection> {
  using variant::variant;
  static constexpr auto kTagged = records::tagged<MoveRejection>(
      "MoveRejection", "rejection",
      {"would_create_cycle", "parent_kind_violation", "node_not_found", "invalid_position",
       "would_exceed_depth_limit", "position_collision_unresolvable"});
};

struct Moved {
  NodeRow node;  // as read back after the write
  static constexpr auto kRecord =
      records::record<Moved>("Moved", records::field("node", &Moved::node));
  friend bool operator==(const Moved&, const Moved&) = default;
};
struct Rejected {
  MoveRejection rejection;
  static constexpr auto kRecord =
      records::record<Rejected>("Rejected", records::field("rejection", &Rejected::rejection));
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

// The reply of a move: {"status": "moved", "node": …} or {"status":
// "rejected", "rejection": …}.
struct MoveOutcome : std::variant<Moved, Rejected> {
  using variant::variant;
  static constexpr auto kTagged =
      records::tagged<MoveOutcome>("MoveOutcome", "status", {"moved", "rejected"});
};

// The key for a node placed at `position` among `children` (one parent's
// children in ascending key order, the moved node itself included when it is
// one of them): computed from the list alone, without a query. A named
// sibling that is not in the list is refused with "sibling_id_not_under_parent";
// a key that cannot be made with the display text of the key's failure
// ("invalid position: exceeds_length_cap", ...).
std::expected<std::string, MoveRejection> key_among(const NodePosition& position,
                                                    std::span<const NodeRow> children);

// Moves node `id` under `new_parent` (the root level when none) with the key
// `key`. In order: a key that is not fit to store is refused invalid_position
// with the bare reason word; a read-only notebook is ReadOnlyBundle; an
// unknown node is refused node_not_found; a node or new parent inside an
// archived subtree is NodeIsArchived; then the cycle and depth check; then
// the write, whose trigger refusal is parent_kind_violation and whose key,
// when a sibling holds it, is moved past that sibling for up to three
// retries before position_collision_unresolvable. An unknown new parent is
// ConstraintViolation 787. Refusals other than node_not_found and
// invalid_position are audited (audit_move_rejection); a move audits
// "node_moved". `also` (bundle_write.h) commits with the moved row.
SvcResult<MoveOutcome> move_node(const BundleConnection& conn, std::string_view id,
                                 const std::optional<std::string>& new_parent, std::string_view key,
                                 const bundle::AlsoCommit<NodeRow>& also = {});

// On a locked connection: none when node `id` may hang under `new_parent`
// as far as cycles and depth go; would_create_cycle when the new parent is
// the node or lies below it; would_exceed_depth_limit when the new parent
// has 63 or more ancestors (the moved node's own subtree is not measured).
// A move to the root level passes.
SvcResult<std::optional<MoveRejection>> check_cycle_and_depth(
    sqlite::Database& db, std::string_view id, const std::optional<std::string>& new_parent);

// The failure event of a refused move of node `id` of kind `kind`
// (node_not_found and invalid_position are not audited).
void audit_move_rejection(std::string_view id, std::string_view kind,
                          const MoveRejection& rejection);

}  // namespace qm::nodes
