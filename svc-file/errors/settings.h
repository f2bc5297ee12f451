// Errors of the application and notebook settings files.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"
#include "platform/io_error.h"

namespace qm::svc_error {

// Settings failures are plain values: display() makes one sentence of the members, and
// debug_fields() reports them one by one. Keep the order observed, supported when initializing, as
// both are the same integer type and a swap would compile.
struct SettingsFutureSchema {
  std::uint32_t observed;
  std::uint32_t supported;

  std::string display() const {
    return concat("settings schema_version ", observed, " is newer than max known ", supported);
  }
  void debug_fields(DebugFields& out) const {
    out.field("observed", observed).field("supported", supported);
  }
};

struct SettingsMalformed {
  std::string reason;

  std::string display() const { return concat("settings malformed: ", reason); }
  void debug_fields(DebugFields& out) const { out.field("reason", reason); }
};

// The I/O error's own text closes the message after the operation, while debug_fields() keeps the
// two apart.
struct SettingsIo {
  FixedText op;
  IoError source;

  std::string display() const {
    return concat("settings io error during ", op, ": ", source.display());
  }
  void debug_fields(DebugFields& out) const { out.field("op", op).field("source", source); }
};

}  // namespace qm::svc_error
