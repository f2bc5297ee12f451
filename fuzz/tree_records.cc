// Taking the tree commands' requests from the JSON text of a call, as the
// program does (CallBody::parse, then `req` by key): NodeRef,
// GetChildrenRequest, RenameRequest, and NewNode and MoveNodeRequest with
// their places.
// Any text either reads or gives the command's failure text; a place read
// names a sibling exactly when it is "after" or "before".
#include "api-host/tree_records.h"

#include "fuzz/fuzz_support.h"
#include "records/arguments.h"

namespace qm::fuzz::tree_records_fuzz {

using namespace qm;

template <class T>
std::optional<T> take(std::string_view command, const records::CallBody& body) {
  auto value = records::extract_argument<T>(command, "req", body);
  if (!value) {
    fuzz::expect(value.error().starts_with("invalid args `req` for command `"),
                 "failures name the key and the command");
    return std::nullopt;
  }
  return std::move(*value);
}

bool names_sibling(const NodePosition& position) {
  return position.type == NodePosition::Type::After || position.type == NodePosition::Type::Before;
}

}  // namespace qm::fuzz::tree_records_fuzz

int qm::fuzz::tree_records_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  auto body = records::CallBody::parse(fuzz::as_text(data, size));
  if (!body) return 0;
  (void)take<NodeRef>("get_node", *body);
  (void)take<GetChildrenRequest>("get_children", *body);
  (void)take<RenameRequest>("rename_node", *body);
  if (auto node = take<NewNode>("insert_node", *body)) {
    fuzz::expect(names_sibling(node->position) || node->position.sibling_id.empty(),
                 "only after and before carry a sibling");
  }
  if (auto move = take<MoveNodeRequest>("move_node", *body)) {
    fuzz::expect(names_sibling(move->position) || move->position.sibling_id.empty(),
                 "only after and before carry a sibling");
  }
  return 0;
}
