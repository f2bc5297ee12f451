#include "svc-file/node_row_codec.h"

#include <algorithm>
#include <charconv>
#include <concepts>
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

void append_node_row(std::string& out, const NodeRowView& row) {
  // Each key below is written out with the comma and quotes around it, so a
  // row costs only its values: the same text as Codec<NodeRow>::write in
  // compact layout, which the tests hold the two to.
  const auto text = [&out](std::optional<std::string_view> value) {
    if (value) {
      append_json_string(out, *value);
    } else {
      out += "null";
    }
  };
  const auto number = [&out](std::integral auto value) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
  };
  const auto flag = [&out](bool value) { out += value ? "true" : "false"; };
  out += R"({"id":)";
  text(row.id);
  out += R"(,"kind":")";
  out += node_kind_word(row.kind);  // one of three plain words
  out += R"(","parent_id":)";
  text(row.parent_id);
  out += R"(,"name":)";
  text(row.name);
  out += R"(,"position":)";
  text(row.position);
  out += R"(,"child_count":)";
  number(reply_child_count(row.child_count));
  out += R"(,"is_template":)";
  flag(row.is_template);
  out += R"(,"is_archived":)";
  flag(row.is_archived);
  out += R"(,"settings":)";
  text(row.settings);
  out += R"(,"created_at":)";
  number(row.created_at);
  out += R"(,"updated_at":)";
  number(row.updated_at);
  out += '}';
}

}  // namespace qm::records
