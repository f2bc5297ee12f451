// Errors of the saved selection state. Nothing raises them; they keep their
// places and texts in the shared vocabulary.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"
#include "platform/io_error.h"

namespace qm::svc_error {

struct SelectionFutureSchema {
  std::uint32_t observed;
  std::uint32_t max_known;

  std::string display() const {
    return concat("selection state schema_version ", observed, " is newer than max known ",
                  max_known);
  }
  void debug_fields(DebugFields& out) const {
    out.field("observed", observed).field("max_known", max_known);
  }
};

struct SelectionIo {
  FixedText op;
  IoError source;

  std::string display() const {
    return concat("selection state io error during ", op, ": ", source.display());
  }
  void debug_fields(DebugFields& out) const { out.field("op", op).field("source", source); }
};

struct SelectionMalformed {
  FixedText reason;

  std::string display() const { return concat("selection state malformed: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

}  // namespace qm::svc_error
