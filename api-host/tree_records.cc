/*
 * Reads the JSON of an insert into a helper struct whose record follows the request, then moves
 * the values into the store's differently ordered NewNode.
 */
#include "api-host/tree_records.h"

#include <utility>

namespace qm::records {
namespace tree_records_detail {

// NewNode's fields in request order (the store's struct keeps its own).
struct NewNodeFields {
  NodeKind kind = NodeKind::notebook;
  std::optional<std::string> parent_id;
  std::string name;
  NodePosition position;
  // The record carries the name "NewNode" because refusals quote it, as in "expected struct
  // NewNode with 4 elements".
  static constexpr auto kRecord = record<NewNodeFields>(
      "NewNode", field("kind", &NewNodeFields::kind),
      optional("parent_id", &NewNodeFields::parent_id), field("name", &NewNodeFields::name),
      field("position", &NewNodeFields::position));
};

}  // namespace tree_records_detail

bool Codec<NewNode>::read(Reader& reader, const JsonNode& node, NewNode& out) {
  using namespace tree_records_detail;
  NewNodeFields fields;
  // A refused request returns here, before `out` is touched.
  if (!Codec<NewNodeFields>::read(reader, node, fields)) return false;
  out = NewNode{std::move(fields.parent_id), fields.kind, std::move(fields.name),
                std::move(fields.position)};
  return true;
}

}  // namespace qm::records
