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
  const auto member = [&writer]<class T>(std::string_view key, const T& value) {
    writer.key(key);
    Codec<T>::write(writer, value);
  };
  writer.begin_object();
  member("id", row.id);
  member("kind", row.kind);
  member("parent_id", row.parent_id);
  member("name", row.name);
  member("position", row.position);
  member("child_count", reply_child_count(row.child_count));
  member("is_template", row.is_template);
  member("is_archived", row.is_archived);
  member("settings", row.settings);
  member("created_at", row.created_at);
  member("updated_at", row.updated_at);
  writer.end_object();
}

}  // namespace qm::records
