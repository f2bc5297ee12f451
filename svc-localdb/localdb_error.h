// LocaldbError: the one error of the dataset store. Each variant carries the
// values its display text names; the command layer maps variants to its own
// reasons and messages, and the page-copy operations answer with the display
// text as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

namespace sqlite {
struct Error;
}

namespace localdb_error {

// Any failure of the database while preparing, binding or running a
// statement, or reading a row value; SQLite's own text.
struct Sqlite {
  std::string text;
};

// Input the store refuses, with a sentence saying why.
struct InvalidInput {
  std::string sentence;
};

struct InstanceNotFound {
  std::string instance_id;
};

// The canvas is neither a `database` nor a `spreadsheet`.
struct NotTabular {
  std::string instance_id;
  std::string kind;
};

// The canvas is not a `spreadsheet`, the only kind whose table is edited.
struct NotEditable {
  std::string instance_id;
  std::string kind;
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
};

struct DatasetExists {
  std::string instance_id;
};

}  // namespace localdb_error

class LocaldbError {
 public:
  using Value = std::variant<localdb_error::Sqlite, localdb_error::InvalidInput,
                             localdb_error::InstanceNotFound, localdb_error::NotTabular,
                             localdb_error::NotEditable, localdb_error::NotFound,
                             localdb_error::DatasetExists>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> LocaldbError(V&& variant)
      : value_(std::forward<V>(variant)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // The variant's values, or nullptr when it is another.
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  const Value& value() const { return value_; }

  // The display text, e.g. "instance not found: 0190…".
  std::string display() const;

 private:
  Value value_;
};

template <class T>
using LocaldbResult = std::expected<T, LocaldbError>;

namespace localdb_error {
// A failed statement as the store's error: SQLite's own text.
LocaldbError sqlite_failure(const sqlite::Error& e);
}  // namespace localdb_error

}  // namespace qm
