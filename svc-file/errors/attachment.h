// Errors of attachment names and files. Nothing raises them; they keep
// their places and texts in the shared vocabulary.
#pragma once

#include <string>

#include "errors/error.h"
#include "platform/io_error.h"

namespace qm::svc_error {

struct InvalidAttachmentName {
  FixedText reason;

  std::string display() const { return concat("invalid attachment name: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

struct AttachmentIo {
  FixedText op;
  IoError source;

  std::string display() const {
    return concat("attachment io error during ", op, ": ", source.display());
  }
  void debug_fields(DebugFields& out) const { out.field("op", op).field("source", source); }
};

}  // namespace qm::svc_error
