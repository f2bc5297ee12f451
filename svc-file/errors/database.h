// Errors of the notebook database: SQLite failures, its schema version and
// migrations, its read-only mode and the constraint failures a raiser
// singles out.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace qm::svc_error {

// A SQLite failure the raiser does not classify, with SQLite's own text.
struct Sqlite {
  std::string text;

  std::string display() const { return concat("sqlite error: ", text); }
  void debug_fields(DebugFields& out) const { out.tuple(text); }
};

struct SchemaTooNew {
  std::uint32_t observed;

  std::string display() const {
    return concat("notebook schema_version ", observed, " is newer than this build supports");
  }
  void debug_fields(DebugFields& out) const { out.field("observed", observed); }
};

// A failed schema migration, with the migration runner's text.
struct MigrationFailed {
  std::string text;

  std::string display() const { return concat("migration failed: ", text); }
  void debug_fields(DebugFields& out) const { out.tuple(text); }
};

// A write refused because the notebook's schema is newer than this build.
struct ReadOnlyBundle {
  std::string display() const {
    return "notebook bundle is open in read-only mode (forward-compat drift)";
  }
};

struct ConstraintViolation {
  std::int32_t extended_code;
  std::string message;  // SQLite's, or a sentence of the raiser's own

  std::string display() const {
    return concat("sqlite constraint violation (extended_code=", extended_code, "): ", message);
  }
  void debug_fields(DebugFields& out) const {
    out.field("extended_code", extended_code).field("message", message);
  }
};

}  // namespace qm::svc_error
