// Errors of the rollback copies of the database kept inside the notebook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/error.h"

namespace qm::svc_error {

// A checked copy of the database that failed (svc-file/database_copy.h).
// `copy` names the copy by the operation that asked for it, so a backup's
// snapshot is not reported as a migration's copy. The sizes are kept for
// reports; the text never shows them.
struct PreMigrationBackupFailed {
  FixedText stage;
  std::string reason;
  std::optional<std::uint64_t> required_bytes;
  std::optional<std::uint64_t> available_bytes;
  FixedText copy = "pre-migration rollback copy";

  std::string display() const { return concat(copy, " failed (", stage, "): ", reason); }
  void debug_fields(DebugFields& out) const {
    out.field("stage", stage)
        .field("reason", reason)
        .field("required_bytes", required_bytes)
        .field("available_bytes", available_bytes);
  }
};

struct RollbackFileEraseFailed {
  std::uint32_t version;
  std::string reason;

  std::string display() const {
    return concat("the rollback copy for schema v", version, " could not be erased: ", reason);
  }
  void debug_fields(DebugFields& out) const {
    out.field("version", version).field("reason", reason);
  }
};

}  // namespace qm::svc_error
