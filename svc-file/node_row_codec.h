// The reply form of a node of the notebook tree: `NodeRow` written as a JSON
// object with its 11 fields in reply order (id, kind, parent_id, name,
// position, child_count, is_template, is_archived, settings, created_at,
// updated_at). `child_count` is an unsigned 32-bit number in replies; the
// stored count is clamped into that range. `settings` stays a JSON string.
//
// Include this header wherever a NodeRow (or a record holding one) is
// written as a reply.
#pragma once

#include <cstdint>
#include <string>

#include "records/codec.h"
#include "svc-file/node_row.h"

namespace qm {

// The child count as replies carry it.
std::uint32_t reply_child_count(std::int64_t stored);

}  // namespace qm

namespace qm::records {

template <>
struct Codec<NodeRow> {
  static void write(JsonWriter& writer, const NodeRow& row);
};

// The same text, compact, for a row where it lies (a statement's current
// row), appended to `out` with nothing copied out of the row first: the keys
// go in as written-out text, only the row's own texts are escaped. What a
// long listing writes row after row.
void append_node_row(std::string& out, const NodeRowView& row);

}  // namespace qm::records
