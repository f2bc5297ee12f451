#include "svc-file/node_row_codec.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "records/record.h"

namespace qm {

std::uint32_t reply_child_count(std::int64_t stored) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored, 0, kMax));
}

}  // namespace qm

namespace qm::records {

void Codec<NodeRow>::write(JsonWriter& writer, const NodeRow& row) {
  write_node_row(writer, row.view());
}

void write_node_row(JsonWriter& writer, const NodeRowView& row) {
  const auto text = [&writer](std::string_view key, std::optional<std::string_view> value) {
    writer.key(key);
    if (value) {
      writer.string(*value);
    } else {
      writer.null();
    }
  };
  const auto number = [&writer](std::string_view key, auto value) {
    writer.key(key);
    writer.integer(value);
  };
  const auto flag = [&writer](std::string_view key, bool value) {
    writer.key(key);
    writer.boolean(value);
  };
  writer.begin_object();
  text("id", row.id);
  text("kind", node_kind_word(row.kind));
  text("parent_id", row.parent_id);
  text("name", row.name);
  text("position", row.position);
  number("child_count", reply_child_count(row.child_count));
  flag("is_template", row.is_template);
  flag("is_archived", row.is_archived);
  text("settings", row.settings);
  number("created_at", row.created_at);
  number("updated_at", row.updated_at);
  writer.end_object();
}

}  // namespace qm::records
