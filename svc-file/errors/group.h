// Errors of canvas groups: lookups, their page, and their nesting.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace qm::svc_error {

// Each group failure is a value that renders itself: display() gives the sentence, and
// debug_fields(), where there are members, gives the named values behind it.
struct GroupNotFound {
  std::string id;

  std::string display() const { return concat("group not found: ", id); }
  void debug_fields(DebugFields& out) const { out.field("id", id); }
};

// The text speaks of group integrity in general, so `reason` has to say what was violated.
struct GroupCrossPage {
  FixedText reason;

  std::string display() const { return concat("group integrity violation: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct GroupCycle {
  std::string display() const { return "group nesting would form a cycle"; }
};

struct GroupDepthExceeded {
  // The depth at which the limit was passed, not the limit itself, which the message leaves out.
  std::uint32_t observed;

  std::string display() const { return concat("group nesting exceeds max depth at ", observed); }
  void debug_fields(DebugFields& out) const { out.field("observed", observed); }
};

}  // namespace qm::svc_error
