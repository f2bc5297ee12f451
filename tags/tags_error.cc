/*
 * Turns a tag store error into its display text and its kind word. Both public functions go
 * through one dispatcher, which visits the variant held by the error and picks the overload for
 * its type, so the two strings of a variant are written side by side.
 */
#include "tags/tags_error.h"

namespace qm {
namespace tags_error_detail {

using namespace tags_error;

// What the outside sees of one variant: its kind word and its display text.
struct Described {
  // A view is enough because the overloads fill it from string literals, which outlive the
  // Described.
  std::string_view kind;
  std::string text;
};

Described describe(const Sqlite& e) { return {"sqlite", "tags sqlite error: " + e.message}; }
Described describe(const Invalid& e) {
  return {"validation", "invalid tag/metadata input: " + e.sentence};
}
Described describe(const UnknownTaggableKind& e) {
  return {"unknown_source_kind", "unknown taggable source_kind: " + e.kind};
}
Described describe(const TagNotFound& e) { return {"tag_not_found", "tag not found: " + e.id}; }
Described describe(const FoldedCollision& e) {
  return {"folded_collision", "folded-name collision: " + e.folded};
}
Described describe(const SelfMerge&) { return {"self_merge", "cannot merge a tag into itself"}; }
Described describe(const WrongValueType& e) {
  return {"wrong_value_type",
          "metadata key '" + e.key + "' expects " + e.expected + ", got " + e.given};
}
Described describe(const ValueOutOfRange& e) {
  return {"value_out_of_range", "metadata value out of range for key '" + e.key + "': " + e.detail};
}

// An overload for a new variant must stand above this function: the variants live in another
// namespace, so argument-dependent lookup would not find one declared later.
Described describe(const TagsError& error) {
  return std::visit([](const auto& e) { return describe(e); }, error.value());
}

}  // namespace tags_error_detail

std::string TagsError::display() const { return tags_error_detail::describe(*this).text; }

// The returned view stays valid after the temporary Described is gone, as it points at a literal.
std::string_view tag_error_kind(const TagsError& error) {
  return tags_error_detail::describe(error).kind;
}

}  // namespace qm
