// Errors of archiving: the archive state of nodes and canvases, and the
// compressed sidecar files that hold archived subtrees.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace qm::svc_error {

// Each way archiving can fail is a small value type that holds only what its message needs.
// display() builds the sentence from those members, and debug_fields() hands the same members, by
// name, to a DebugFields. A type with no members has a fixed text and no debug_fields().
struct CannotArchiveNotebook {
  std::string display() const { return "cannot archive the root notebook"; }
};

struct AlreadyArchived {
  std::string id;

  std::string display() const { return concat("already archived: ", id); }
  void debug_fields(DebugFields& out) const { out.field("id", id); }
};

struct NotArchived {
  std::string id;

  std::string display() const { return concat("not archived: ", id); }
  void debug_fields(DebugFields& out) const { out.field("id", id); }
};

// The id names the archived node met inside the scope, which need not be the node that was to be
// archived.
struct ScopeContainsArchived {
  std::string id;

  std::string display() const {
    return concat("archive scope contains an already-archived node: ", id);
  }
  void debug_fields(DebugFields& out) const { out.field("id", id); }
};

struct ArchiveIo {
  std::string reason;

  std::string display() const { return concat("archive io error: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct ArchiveCorrupt {
  std::string reason;

  std::string display() const { return concat("archive corrupt: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

// Both members have the same type, so swapped initializers still compile and reverse the message.
// With observed 3 and supported 2 it ends "3 is newer than supported 2".
struct ArchiveFormatTooNew {
  std::uint32_t observed;
  std::uint32_t supported;

  std::string display() const {
    return concat("archive format_version ", observed, " is newer than supported ", supported);
  }
  void debug_fields(DebugFields& out) const {
    out.field("observed", observed).field("supported", supported);
  }
};

}  // namespace qm::svc_error
