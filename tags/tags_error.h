// TagsError: the one error of the tag and metadata store. Each variant
// carries the values its display text names; the display text (the message a
// command answers with) and the kind word (the `reason` a command's failure
// audit records) of every variant are written side by side in one table in
// tags_error.cc, so the two cannot drift apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

namespace tags_error {

// Any failure of the database: opening, committing, preparing, binding or
// stepping a statement, reading a column; with SQLite's own message (or the
// store's, for a row missing right after it was written).
struct Sqlite {
  std::string message;
  friend bool operator==(const Sqlite&, const Sqlite&) = default;
};

// Input the store refuses, with a sentence saying why ("name is blank").
struct Invalid {
  std::string sentence;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

// An item reference whose kind is none of the taggable kinds.
struct UnknownTaggableKind {
  std::string kind;
  friend bool operator==(const UnknownTaggableKind&, const UnknownTaggableKind&) = default;
};

// No tag has this id (as passed in).
struct TagNotFound {
  std::string id;
  friend bool operator==(const TagNotFound&, const TagNotFound&) = default;
};

// The folded text is already a tag's name or an alias.
struct FoldedCollision {
  std::string folded;
  friend bool operator==(const FoldedCollision&, const FoldedCollision&) = default;
};

struct SelfMerge {
  friend bool operator==(const SelfMerge&, const SelfMerge&) = default;
};

// A metadata value of another kind than its key takes; kinds by name.
struct WrongValueType {
  std::string key;
  std::string expected;
  std::string given;
  friend bool operator==(const WrongValueType&, const WrongValueType&) = default;
};

// A metadata number the key's kind does not allow, with the rule it broke.
struct ValueOutOfRange {
  std::string key;
  std::string detail;
  friend bool operator==(const ValueOutOfRange&, const ValueOutOfRange&) = default;
};

}  // namespace tags_error

class TagsError {
 public:
  using Value = std::variant<tags_error::Sqlite, tags_error::Invalid,
                             tags_error::UnknownTaggableKind, tags_error::TagNotFound,
                             tags_error::FoldedCollision, tags_error::SelfMerge,
                             tags_error::WrongValueType, tags_error::ValueOutOfRange>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> TagsError(V&& variant)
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

  // The display text, e.g. "tag not found: 0190…".
  std::string display() const;

  friend bool operator==(const TagsError&, const TagsError&) = default;

 private:
  Value value_;
};

// The kind word of the error ("tag_not_found"), for failure audits.
std::string_view tag_error_kind(const TagsError& error);

template <class T>
using TagsResult = std::expected<T, TagsError>;

}  // namespace qm
