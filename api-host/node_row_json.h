// The reply form of a node of the notebook tree: `NodeRow` written as a JSON
// object with its 11 fields in reply order (id, kind, parent_id, name,
// position, child_count, is_template, is_archived, settings, created_at,
// updated_at). `child_count` is an unsigned 32-bit number in replies; the
// stored count is clamped into that range. `settings` stays a JSON string.
//
// Include this header wherever a NodeRow (or a record holding one) is
// written as a reply.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "records/codec.h"
#include "records/json_writer.h"
#include "svc-file/node_row.h"

namespace qm {

// The child count as replies carry it.
inline std::uint32_t reply_child_count(std::int64_t stored) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored, 0, kMax));
}

}  // namespace qm

namespace qm::records {

template <>
struct Codec<NodeRow> {
  static void write(JsonWriter& writer, const NodeRow& row) {
    writer.begin_object();
    writer.key("id");
    writer.string(row.id);
    writer.key("kind");
    writer.string(node_kind_word(row.kind));
    writer.key("parent_id");
    Codec<std::optional<std::string>>::write(writer, row.parent_id);
    writer.key("name");
    writer.string(row.name);
    writer.key("position");
    writer.string(row.position);
    writer.key("child_count");
    writer.integer(reply_child_count(row.child_count));
    writer.key("is_template");
    writer.boolean(row.is_template);
    writer.key("is_archived");
    writer.boolean(row.is_archived);
    writer.key("settings");
    Codec<std::optional<std::string>>::write(writer, row.settings);
    writer.key("created_at");
    writer.integer(row.created_at);
    writer.key("updated_at");
    writer.integer(row.updated_at);
    writer.end_object();
  }
};

}  // namespace qm::records
