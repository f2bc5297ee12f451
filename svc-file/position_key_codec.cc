#include "svc-file/position_key_codec.h"

#include <string>
#include <utility>
#include <variant>

#include "records/record.h"

namespace qm::records {
namespace position_key_codec_detail {

// The four placements as the records engine reads a tagged value: one
// alternative per tag word, in the order of NodePosition::Type.
struct Append {
  static constexpr auto kRecord = record<Append>("Append");
};
struct Prepend {
  static constexpr auto kRecord = record<Prepend>("Prepend");
};
struct After {
  std::string sibling_id;
  static constexpr auto kRecord = record<After>("After", field("sibling_id", &After::sibling_id));
};
struct Before {
  std::string sibling_id;
  static constexpr auto kRecord =
      record<Before>("Before", field("sibling_id", &Before::sibling_id));
};

struct TaggedPosition : std::variant<Append, Prepend, After, Before> {
  using variant::variant;
  static constexpr auto kTagged =
      tagged<TaggedPosition>("NodePosition", "type", {"append", "prepend", "after", "before"});
};

struct ToPosition {
  NodePosition operator()(const Append&) const { return {NodePosition::Type::Append, {}}; }
  NodePosition operator()(const Prepend&) const { return {NodePosition::Type::Prepend, {}}; }
  NodePosition operator()(After& a) const {
    return {NodePosition::Type::After, std::move(a.sibling_id)};
  }
  NodePosition operator()(Before& b) const {
    return {NodePosition::Type::Before, std::move(b.sibling_id)};
  }
};

}  // namespace position_key_codec_detail

bool Codec<NodePosition>::read(Reader& reader, const JsonNode& node, NodePosition& out) {
  using namespace position_key_codec_detail;
  TaggedPosition tagged_value;
  if (!Codec<TaggedPosition>::read(reader, node, tagged_value)) return false;
  out = std::visit(ToPosition{}, static_cast<TaggedPosition::variant&>(tagged_value));
  return true;
}

}  // namespace qm::records
