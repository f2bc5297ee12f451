// Errors of the answer files that a page used as a form writes.
#pragma once

#include <string>

#include "errors/error.h"
#include "platform/io_error.h"

namespace qm::svc_error {

// The text ends after the operation: the I/O error is kept for reports only.
struct FormAnswersIo {
  FixedText op;
  IoError source;

  std::string display() const { return concat("form answers io error during ", op); }
  void debug_fields(DebugFields& out) const { out.field("op", op).field("source", source); }
};

struct FormAnswersRefused {
  FixedText reason;

  std::string display() const { return concat("form answers refused: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

}  // namespace qm::svc_error
