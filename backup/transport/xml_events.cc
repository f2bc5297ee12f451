#include "backup/transport/xml_events.h"

#include <pugixml.hpp>

namespace qm::xml_events {
namespace xml_events_detail {

// Escapes off (references reach the readers as written), white-space text
// kept (a blank element still has content), a DTD kept so that it is seen;
// without the other flags comments, CDATA, processing instructions and the
// declaration are skipped.
constexpr unsigned kParseFlags = pugi::parse_ws_pcdata | pugi::parse_doctype;

std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Whether a content-free element was written as an empty-element tag
// (<a/>), which is skipped, rather than as <a></a>, whose empty text the
// readers see. The parser keeps no such mark, so the tag is looked at in
// the body: from its name up to the first ">" outside an attribute value.
bool is_empty_element_tag(std::string_view body, const pugi::xml_node& node) {
  const std::ptrdiff_t offset = node.offset_debug();
  if (offset < 0) return false;
  char quote = 0;
  for (std::size_t i = static_cast<std::size_t>(offset); i < body.size(); ++i) {
    const char c = body[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i > 0 && body[i - 1] == '/';
    }
  }
  return false;
}

}  // namespace xml_events_detail

Outcome walk(std::string_view body, Handler& handler) {
  using namespace xml_events_detail;
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(body.data(), body.size(), kParseFlags, pugi::encoding_utf8);
  if (!parsed) return Outcome::not_well_formed;
  // Iterative, so that no nesting depth reaches the stack's limit.
  pugi::xml_node node = doc.first_child();
  while (node) {
    switch (node.type()) {
      case pugi::node_doctype:
        return Outcome::declared_dtd;
      case pugi::node_element:
        if (node.first_child()) {
          if (!handler.start(local_name(node))) return Outcome::stopped;
          node = node.first_child();
          continue;
        }
        if (!is_empty_element_tag(body, node) &&
            (!handler.start(local_name(node)) || !handler.end(local_name(node)))) {
          return Outcome::stopped;
        }
        break;
      case pugi::node_pcdata:
        if (!handler.text(node.value())) return Outcome::stopped;
        break;
      default:
        break;
    }
    while (!node.next_sibling()) {
      node = node.parent();
      if (node.type() == pugi::node_document) return Outcome::finished;
      if (!handler.end(local_name(node))) return Outcome::stopped;
    }
    node = node.next_sibling();
  }
  return Outcome::finished;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

}  // namespace qm::xml_events
