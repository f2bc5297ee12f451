// TagsError: the one error of the tag and metadata store, shaped as
// errors/closed_error.h says. Each variant carries the values its display
// text names and writes, beside them, its display text (the message a command
// answers with), its debug form and its kind word (the `reason` a command's
// failure audit records), so none of them can drift from the fields.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "errors/closed_error.h"
#include "errors/error.h"

namespace qm {

namespace tags_error {

// Any failure of the database: opening, committing, preparing, binding or
// stepping a statement, reading a column; with SQLite's own message (or the
// store's, for a row missing right after it was written).
struct Sqlite {
  static constexpr std::string_view kind = "sqlite";
  std::string message;

  std::string display() const { return svc_error::concat("tags sqlite error: ", message); }
  void debug_fields(svc_error::DebugFields& out) const { out.field("message", message); }
  friend bool operator==(const Sqlite&, const Sqlite&) = default;
};

// Input the store refuses, with a sentence saying why ("name is blank").
struct Invalid {
  static constexpr std::string_view kind = "validation";
  std::string sentence;

  std::string display() const {
    return svc_error::concat("invalid tag/metadata input: ", sentence);
  }
  void debug_fields(svc_error::DebugFields& out) const { out.field("sentence", sentence); }
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

// An item reference whose kind is none of the taggable kinds.
struct UnknownTaggableKind {
  static constexpr std::string_view kind = "unknown_source_kind";
  std::string source_kind;

  std::string display() const {
    return svc_error::concat("unknown taggable source_kind: ", source_kind);
  }
  void debug_fields(svc_error::DebugFields& out) const { out.field("source_kind", source_kind); }
  friend bool operator==(const UnknownTaggableKind&, const UnknownTaggableKind&) = default;
};

// No tag has this id (as passed in).
struct TagNotFound {
  static constexpr std::string_view kind = "tag_not_found";
  std::string id;

  std::string display() const { return svc_error::concat("tag not found: ", id); }
  void debug_fields(svc_error::DebugFields& out) const { out.field("id", id); }
  friend bool operator==(const TagNotFound&, const TagNotFound&) = default;
};

// The folded text is already a tag's name or an alias.
struct FoldedCollision {
  static constexpr std::string_view kind = "folded_collision";
  std::string folded;

  std::string display() const { return svc_error::concat("folded-name collision: ", folded); }
  void debug_fields(svc_error::DebugFields& out) const { out.field("folded", folded); }
  friend bool operator==(const FoldedCollision&, const FoldedCollision&) = default;
};

struct SelfMerge {
  static constexpr std::string_view kind = "self_merge";

  std::string display() const { return "cannot merge a tag into itself"; }
  friend bool operator==(const SelfMerge&, const SelfMerge&) = default;
};

// A metadata value of another kind than its key takes; kinds by name.
struct WrongValueType {
  static constexpr std::string_view kind = "wrong_value_type";
  std::string key;
  std::string expected;
  std::string given;

  std::string display() const {
    return svc_error::concat("metadata key '", key, "' expects ", expected, ", got ", given);
  }
  void debug_fields(svc_error::DebugFields& out) const {
    out.field("key", key).field("expected", expected).field("given", given);
  }
  friend bool operator==(const WrongValueType&, const WrongValueType&) = default;
};

// A metadata number the key's kind does not allow, with the rule it broke.
struct ValueOutOfRange {
  static constexpr std::string_view kind = "value_out_of_range";
  std::string key;
  std::string detail;

  std::string display() const {
    return svc_error::concat("metadata value out of range for key '", key, "': ", detail);
  }
  void debug_fields(svc_error::DebugFields& out) const {
    out.field("key", key).field("detail", detail);
  }
  friend bool operator==(const ValueOutOfRange&, const ValueOutOfRange&) = default;
};

}  // namespace tags_error

// The one list of the variants.
using TagsError =
    ClosedError<tags_error::Sqlite, tags_error::Invalid, tags_error::UnknownTaggableKind,
                tags_error::TagNotFound, tags_error::FoldedCollision, tags_error::SelfMerge,
                tags_error::WrongValueType, tags_error::ValueOutOfRange>;

// The kind word of the error ("tag_not_found"), for failure audits.
inline std::string_view tag_error_kind(const TagsError& error) {
  return std::visit([](const auto& e) { return e.kind; }, error.value());
}

template <class T>
using TagsResult = std::expected<T, TagsError>;

}  // namespace qm
