// Errors of the notebook tree: node kinds and parents, lookups, templates,
// clones, position keys and the immutability of archived subtrees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/error.h"
#include "platform/text.h"

namespace qm::svc_error {

// The one text that shows its fields in their quoted debug forms.
struct ParentKindViolation {
  std::string kind;
  // Empty when there is no parent kind to report, which stays distinct from a parent kind that is
  // an empty string.
  std::optional<std::string> parent_kind;

  std::string display() const {
    // debug_optional gets debug_quote as the formatter for a parent kind that is present, so both
    // kinds are quoted the same way.
    return concat("parent kind violation: kind ", debug_quote(kind), " under parent_kind ",
                  debug_optional(parent_kind, debug_quote));
  }
  void debug_fields(DebugFields& out) const {
    out.field("kind", kind).field("parent_kind", parent_kind);
  }
};

struct NodeNotFound {
  std::string id;

  std::string display() const { return concat("node not found: ", id); }
  void debug_fields(DebugFields& out) const { out.field("id", id); }
};

// `kind` is the kind of the refused node; the node's id is not kept, so the message cannot say
// which node it was.
struct NodeNotTemplatable {
  std::string kind;

  std::string display() const {
    return concat("node kind ", kind, " is not templatable (only pages can be templates)");
  }
  void debug_fields(DebugFields& out) const { out.field("kind", kind); }
};

struct CannotCloneNotebook {
  std::string display() const { return "cannot clone the root notebook"; }
};

struct CloneDepthExceeded {
  // The message calls this depth relative, so don't read it as a level counted from the notebook
  // root.
  std::uint32_t observed_at_depth;

  std::string display() const {
    return concat("clone subtree exceeds max hierarchy depth at relative depth ",
                  observed_at_depth);
  }
  void debug_fields(DebugFields& out) const { out.field("observed_at_depth", observed_at_depth); }
};

// The text gives the retries before the parent, the reverse of the member order, which
// debug_fields() follows. Parent "p1" with 5 retries reads "after 5 retries under parent p1".
struct PositionCollisionUnresolvable {
  std::string parent_id;
  std::uint32_t attempted_retries;

  std::string display() const {
    return concat("fractional-index position collision unresolvable after ", attempted_retries,
                  " retries under parent ", parent_id);
  }
  void debug_fields(DebugFields& out) const {
    out.field("parent_id", parent_id).field("attempted_retries", attempted_retries);
  }
};

struct InvalidPosition {
  std::string reason;

  std::string display() const { return concat("invalid position: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

// The text says the node lies in an archived subtree, so the node with this id need not be the one
// that was archived itself.
struct NodeIsArchived {
  std::string id;

  std::string display() const { return concat("node is in an archived subtree (immutable): ", id); }
  void debug_fields(DebugFields& out) const { out.field("id", id); }
};

}  // namespace qm::svc_error
