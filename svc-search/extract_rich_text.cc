// The rows of a rich-text document: the editor's JSON tree walked in
// document order with a stack of its own (no recursion, however deep the
// text nests), the texts under a heading going to the title.
#include <stack>
#include <string>
#include <utility>
#include <vector>

#include "svc-search/extract.h"
#include "svc-search/extract_rows.h"

namespace qm::extract {
namespace extract_rich_text_detail {

using records::JsonNode;

// The children of a node deeper than this are not visited.
constexpr int kMaxParentDepth = 255;

struct Entry {
  const JsonNode* node;
  int depth;
  bool in_heading;
};

// The texts of the document, those under a heading apart.
struct DocumentTexts {
  std::vector<std::string_view> heading;
  std::vector<std::string_view> body;

  void add(std::string_view text, bool in_heading) {
    if (!text.empty()) (in_heading ? heading : body).push_back(text);
  }
};

// The string under `key`, or an empty text.
std::string_view string_at(const JsonNode& node, std::string_view key) {
  const JsonNode* value = node.find(key);
  return value && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

// The node's own text: a text node's "text", a numFmt node's attrs.raw;
// nothing for other nodes, whose children hold their text.
std::optional<std::string_view> own_text(const JsonNode& node, std::string_view type) {
  if (type == "text") return string_at(node, "text");
  if (type == "numFmt") {
    const JsonNode* attrs = node.find("attrs");
    return attrs ? string_at(*attrs, "raw") : std::string_view();
  }
  return std::nullopt;
}

void push_children(std::stack<Entry>& stack, const Entry& parent, std::string_view type) {
  const JsonNode* content = parent.node->find("content");
  if (!content || !content->is_array()) return;
  const bool in_heading = parent.in_heading || type == "heading";
  const auto& items = content->items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    stack.push({&*it, parent.depth + 1, in_heading});  // popped in document order
  }
}

DocumentTexts walk(const JsonNode& root) {
  DocumentTexts texts;
  std::stack<Entry> stack;
  stack.push({&root, 0, false});
  while (!stack.empty()) {
    const Entry entry = stack.top();
    stack.pop();
    if (!entry.node->is_object()) continue;
    const std::string_view type = string_at(*entry.node, "type");
    if (const auto text = own_text(*entry.node, type)) {
      texts.add(*text, entry.in_heading);
    } else if (entry.depth <= kMaxParentDepth) {
      push_children(stack, entry, type);
    }
  }
  return texts;
}

}  // namespace extract_rich_text_detail

std::vector<IndexRow> rich_text_rows(std::string_view scope, std::string_view instance_id,
                                     std::string_view document_json) {
  using namespace extract_rich_text_detail;
  RowList rows(search_index::SourceKind::canvas, instance_id, scope);
  const auto document = read_json(document_json);
  if (!document || !document->is_object() || string_at(*document, "type") != "doc") {
    return std::move(rows).take();
  }
  const DocumentTexts texts = walk(*document);
  rows.add(search_index::Field::title, join_lines(texts.heading));
  rows.add(search_index::Field::body, join_lines(texts.body));
  return std::move(rows).take();
}

}  // namespace qm::extract
