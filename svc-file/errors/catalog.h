// Errors of the catalog of known notebooks.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"
#include "platform/io_error.h"

namespace qm::svc_error {

// Each type here carries the details of one kind of catalog failure, which display() joins into a
// sentence and debug_fields() reports as separate named values. The two versions share a type, so
// initialize them in declared order: observed, then supported.
struct CatalogFutureSchema {
  std::uint32_t observed;
  std::uint32_t supported;

  std::string display() const {
    return concat("notebook catalog schema_version ", observed, " is newer than max known ",
                  supported);
  }
  void debug_fields(DebugFields& out) const {
    out.field("observed", observed).field("supported", supported);
  }
};

struct CatalogMalformed {
  std::string reason;

  std::string display() const { return concat("notebook catalog malformed: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

// `op` lands after "during", so it must read as the name of an operation. The text flattens
// `source` through its own display(), while debug_fields() passes on the IoError itself.
struct CatalogIo {
  FixedText op;
  IoError source;

  std::string display() const {
    return concat("notebook catalog io error during ", op, ": ", source.display());
  }
  void debug_fields(DebugFields& out) const { out.field("op", op).field("source", source); }
};

}  // namespace qm::svc_error
