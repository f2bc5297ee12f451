#include "svc-localdb/json_table_value.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/codec.h"
#include "records/json_text.h"
#include "records/json_writer.h"
#include "svc-localdb/ingest.h"
#include "svc-localdb/json_top_elements.h"

namespace qm::ingest {
namespace json_table_value_detail {

using records::JsonNode;

// The compact text of a long value is written up to this many bytes, past
// the cell cap, so that the cut of what is written is the cut of the whole.
constexpr std::size_t kCompactBytes = kCellCapBytes + 8;
// Items or member names a long value's row keeps: one past the column cap,
// so that the row is refused as it would be whole.
constexpr std::size_t kRowItems = kMaxColumns + 1;
// Member names a long object's compact text can reach before it is past
// kCompactBytes: each is written with at least five bytes ("":0,).
constexpr std::size_t kCompactMembers = kCompactBytes / 5 + 1;

// The value of a short integer (up to 18 digits, so that it fits either
// kind) or a literal written alone with JSON white space around it, read
// without a parser: the items of long lists mostly are. None for any other
// text, which the parser reads.
std::optional<JsonNode> simple_scalar(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\n\r");
  if (begin == std::string_view::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(" \t\n\r") + 1 - begin);
  if (text == "true") return JsonNode::boolean(true);
  if (text == "false") return JsonNode::boolean(false);
  if (text == "null") return JsonNode();
  const bool negative = text.starts_with('-');
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  std::int64_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
  }
  // "-0" is the integer 0, as the parser reads it.
  if (negative && magnitude > 0) return JsonNode::negative_integer(-magnitude);
  return JsonNode::unsigned_integer(static_cast<std::uint64_t>(magnitude));
}

bool is_long_container(std::string_view text) {
  const std::optional<char> first = first_json_byte(text);
  return text.size() > kWholeValueBytes && (first == '[' || first == '{');
}

// Whether `text` is one JSON value nested at most `max_depth` deep: what
// parse_table_value answers, without a tree of a long array or object.
// `spans` are the long spans of a text `text` lies within, so that each
// level walks its own elements only, stepping over the long ones nested in
// them, which are walked in turn.
bool is_valid(std::string_view text, int max_depth, const LongSpans& spans) {
  if (!is_long_container(text)) return parse_table_value(text, max_depth).has_value();
  if (max_depth == 0) return false;
  TopElements elements(text, &spans);
  while (const auto element = elements.next()) {
    if (elements.is_object() && !member_name(element->key)) return false;
    if (!is_valid(element->value, max_depth - 1, spans)) return false;
  }
  return !elements.faulted();
}

std::string compact_text(const JsonNode& value) {
  std::string text;
  records::JsonWriter writer(text);
  records::write_json(writer, value);
  return text;
}

// The members of a long object (valid), each name once where it first
// stands with its last value's text; the first `keep` names only.
std::vector<std::pair<std::string, std::string_view>> merged_members(std::string_view text,
                                                                     std::size_t keep,
                                                                     const LongSpans& spans) {
  std::vector<std::pair<std::string, std::string_view>> members;
  std::unordered_map<std::string, std::size_t> index;
  TopElements elements(text, &spans);
  while (const auto element = elements.next()) {
    std::string name = member_name(element->key).value_or("");
    if (const auto at = index.find(name); at != index.end()) {
      members[at->second].second = element->value;
    } else if (members.size() < keep) {
      index.emplace(name, members.size());
      members.emplace_back(std::move(name), element->value);
    }
  }
  return members;
}

// Appends the compact text of the value written as `text` (valid), up to
// past kCompactBytes.
void write_compact(std::string_view text, const LongSpans& spans, std::string& out) {
  if (!is_long_container(text)) {
    out += compact_text(*parse_table_value(text, records::kMaxDepth));
    return;
  }
  if (first_json_byte(text) == '[') {
    out += '[';
    TopElements elements(text, &spans);
    for (bool first = true; const auto element = elements.next(); first = false) {
      if (!first) out += ',';
      write_compact(element->value, spans, out);
      if (out.size() > kCompactBytes) return;
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [name, value] : merged_members(text, kCompactMembers, spans)) {
    if (!first) out += ',';
    first = false;
    out += compact_text(JsonNode::string(name));
    out += ':';
    write_compact(value, spans, out);
    if (out.size() > kCompactBytes) return;
  }
  out += '}';
}

// read_cell_value of a valid text.
JsonNode cell_value(std::string_view text, const LongSpans& spans) {
  if (!is_long_container(text)) return *parse_table_value(text, records::kMaxDepth);
  std::string compact;
  write_compact(text, spans, compact);
  return JsonNode::string(std::move(compact));
}

// read_row_value of a valid text.
JsonNode row_value(std::string_view text, const LongSpans& spans) {
  if (!is_long_container(text)) return *parse_table_value(text, records::kMaxDepth);
  if (first_json_byte(text) == '[') {
    std::vector<JsonNode> items;
    TopElements elements(text, &spans);
    while (items.size() < kRowItems) {
      const auto element = elements.next();
      if (!element) break;
      items.push_back(cell_value(element->value, spans));
    }
    return JsonNode::array(std::move(items));
  }
  std::vector<records::JsonMember> members;
  for (auto& [name, value] : merged_members(text, kRowItems, spans))
    members.push_back({std::move(name), cell_value(value, spans)});
  return JsonNode::object(std::move(members));
}

// The long spans of a long text nested at most `max_depth` deep by its
// brackets, every one of them closed; none when it is nested deeper or
// ends with a bracket still open, and so is not such a value: it is
// refused as soon as the walk is past that depth, or at the end of that
// one walk, rather than walked level by level to its end.
std::optional<LongSpans> long_spans(std::string_view text, int max_depth) {
  auto spans = LongSpans::find(text, max_depth, kWholeValueBytes);
  if (!spans || !spans->closed()) return std::nullopt;
  return spans;
}

}  // namespace json_table_value_detail

std::optional<records::JsonNode> parse_table_value(std::string_view text, int max_depth) {
  using namespace json_table_value_detail;
  if (auto scalar = simple_scalar(text)) return scalar;
  records::ParseOptions options;
  options.max_depth = max_depth;
  options.merge_repeated_keys = true;
  auto value = records::parse_json_text(text, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> member_name(std::string_view key) {
  // Most names are printable ASCII with nothing escaped: they read as they
  // are written.
  const bool quoted = key.size() >= 2 && key.back() == '"';
  const std::string_view written = quoted ? key.substr(1, key.size() - 2) : std::string_view();
  if (quoted && std::ranges::all_of(written, [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
      })) {
    return std::string(written);
  }
  auto value = parse_table_value(key, records::kMaxDepth);
  if (!value || !value->is_string()) return std::nullopt;
  return std::move(value->as_string());
}

std::optional<char> first_json_byte(std::string_view text) {
  const std::size_t at = text.find_first_not_of(" \t\n\r");
  if (at == std::string_view::npos) return std::nullopt;
  return text[at];
}

std::optional<records::JsonNode> read_row_value(std::string_view text, int max_depth) {
  using namespace json_table_value_detail;
  if (!is_long_container(text)) return parse_table_value(text, max_depth);
  const auto spans = long_spans(text, max_depth);
  if (!spans || !is_valid(text, max_depth, *spans)) return std::nullopt;
  return row_value(text, *spans);
}

std::optional<records::JsonNode> read_cell_value(std::string_view text, int max_depth) {
  using namespace json_table_value_detail;
  if (!is_long_container(text)) return parse_table_value(text, max_depth);
  const auto spans = long_spans(text, max_depth);
  if (!spans || !is_valid(text, max_depth, *spans)) return std::nullopt;
  return cell_value(text, *spans);
}

}  // namespace qm::ingest
