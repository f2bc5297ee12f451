// Errors of canvas instances on pages: their kinds, lookups, lifecycle and
// source blobs.
#pragma once

#include <string>

#include "errors/error.h"

namespace qm::svc_error {

// Each type keeps the one string that identifies its failure: a rejected kind, an id, a hash or a
// reason. display() appends that string to a fixed prefix, and debug_fields() reports it under its
// member name.
struct UnknownCanvasKind {
  std::string kind;

  std::string display() const { return concat("unknown canvas kind: ", kind); }
  void debug_fields(DebugFields& out) const { out.field("kind", kind); }
};

struct UnknownInstanceKind {
  std::string kind;

  std::string display() const { return concat("unknown instance kind: ", kind); }
  void debug_fields(DebugFields& out) const { out.field("kind", kind); }
};

struct InstanceNotFound {
  std::string id;

  std::string display() const { return concat("canvas instance not found: ", id); }
  void debug_fields(DebugFields& out) const { out.field("id", id); }
};

struct InvalidLifecycle {
  std::string reason;

  std::string display() const { return concat("invalid lifecycle transition: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

// Holds the hash of the blob, not the id of the instance, so neither the text nor the debug fields
// tell which instance refers to it.
struct InstanceSourceMissing {
  std::string hash;

  std::string display() const { return concat("instance source blob not found: ", hash); }
  void debug_fields(DebugFields& out) const { out.field("hash", hash); }
};

}  // namespace qm::svc_error
