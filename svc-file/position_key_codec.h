// The request form of a node's place among its siblings: `NodePosition` read
// from JSON as a record tagged by `type`, one of "append", "prepend",
// "after" and "before"; the last two carry `sibling_id` (text, required),
// the first two ignore any other entry. The tag may stand anywhere in the
// object; in the array form it comes first, then the sibling's id. In
// messages the value is "internally tagged enum NodePosition" and its two
// field records "struct variant NodePosition::After" and "...::Before".
//
// Include this header wherever a NodePosition (or a record holding one) is
// read from a request.
#pragma once

#include "records/codec.h"
#include "svc-file/position_key.h"

namespace qm::records {

template <>
struct Codec<NodePosition> {
  static bool read(Reader& reader, const JsonNode& node, NodePosition& out);
};

}  // namespace qm::records
