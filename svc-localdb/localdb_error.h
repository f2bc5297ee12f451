// LocaldbError: the one error of the dataset store, shaped as
// errors/closed_error.h says. Each variant carries the values its display
// text names, with its display text and debug form beside them; the command
// layer maps variants to its own reasons and messages, and the page-copy
// operations answer with the display text as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/closed_error.h"
#include "errors/error.h"
#include "platform/enum_words.h"

namespace qm {

namespace sqlite {
struct Error;
}

namespace localdb_error {

// Any failure of the database while preparing, binding or running a
// statement, or reading a row value; SQLite's own text.
struct Sqlite {
  std::string text;

  std::string display() const { return svc_error::concat("localdb sqlite error: ", text); }
  void debug_fields(svc_error::DebugFields& out) const { out.field("text", text); }
};

// Input the store refuses, with a sentence saying why.
struct InvalidInput {
  std::string sentence;

  std::string display() const { return svc_error::concat("invalid dataset input: ", sentence); }
  void debug_fields(svc_error::DebugFields& out) const { out.field("sentence", sentence); }
};

struct InstanceNotFound {
  std::string instance_id;

  std::string display() const { return svc_error::concat("instance not found: ", instance_id); }
  void debug_fields(svc_error::DebugFields& out) const { out.field("instance_id", instance_id); }
};

// The canvas is neither a `database` nor a `spreadsheet`.
struct NotTabular {
  std::string instance_id;
  std::string kind;

  std::string display() const {
    return svc_error::concat("instance ", instance_id, " is kind '", kind,
                             "', not a tabular (database/spreadsheet) kind");
  }
  void debug_fields(svc_error::DebugFields& out) const {
    out.field("instance_id", instance_id).field("kind", kind);
  }
};

// The canvas is not a `spreadsheet`, the only kind whose table is edited.
struct NotEditable {
  std::string instance_id;
  std::string kind;

  std::string display() const {
    return svc_error::concat("instance ", instance_id, " is kind '", kind,
                             "', not an editable 'spreadsheet'");
  }
  void debug_fields(svc_error::DebugFields& out) const {
    out.field("instance_id", instance_id).field("kind", kind);
  }
};

// What a lookup looked for.
enum class Missing : std::uint8_t { Row, Dataset, Column };
constexpr std::array<std::string_view, 3> enum_words(Missing) {
  return {"row", "dataset", "column"};
}

// What was asked for and is not there: the row id, dataset id or column key.
struct NotFound {
  Missing what;
  std::string id;

  std::string display() const { return svc_error::concat(word_of(what), " not found: ", id); }
  void debug_fields(svc_error::DebugFields& out) const {
    out.word("what", word_of(what)).field("id", id);
  }
};

struct DatasetExists {
  std::string instance_id;

  std::string display() const {
    return svc_error::concat("a dataset already exists for instance ", instance_id);
  }
  void debug_fields(svc_error::DebugFields& out) const { out.field("instance_id", instance_id); }
};

}  // namespace localdb_error

// The one list of the variants (errors/closed_error.h).
using LocaldbError =
    ClosedError<localdb_error::Sqlite, localdb_error::InvalidInput, localdb_error::InstanceNotFound,
                localdb_error::NotTabular, localdb_error::NotEditable, localdb_error::NotFound,
                localdb_error::DatasetExists>;

template <class T>
using LocaldbResult = std::expected<T, LocaldbError>;

namespace localdb_error {
// A failed statement as the store's error: SQLite's own text.
LocaldbError sqlite_failure(const sqlite::Error& e);
}  // namespace localdb_error

}  // namespace qm
