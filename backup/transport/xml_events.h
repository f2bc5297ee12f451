// The object store's XML answers as a stream of events, for the listing and
// error readers: start tags, pieces of text and end tags in document order,
// elements named by their local name (the part after the last ":").
//
// Parsed with pugixml, set so that nothing is decided for the readers:
// references are left in the text as written (each reader decodes what it
// accepts), a document type declaration is seen, and comments, CDATA,
// processing instructions and the declaration are skipped, and so is an
// empty-element tag (<a/>), while <a></a> is a start and an end. Text
// comes as written, white space included: a reader trims an element's text
// once it has all of it.
#pragma once

#include <string_view>

namespace qm::xml_events {

class Handler {
 public:
  virtual ~Handler() = default;
  // Each answers false to end the walk there.
  virtual bool start(std::string_view local_name) = 0;
  virtual bool text(std::string_view raw) = 0;
  virtual bool end(std::string_view local_name) = 0;
};

enum class Outcome {
  finished,         // every event was delivered
  stopped,          // the handler ended the walk
  declared_dtd,     // the document has a document type declaration
  not_well_formed,  // the parser refused it
};

// The parser runs over the whole body before the first event.
Outcome walk(std::string_view body, Handler& handler);

// Splits raw text into plain runs and references (the text between "&" and
// ";", "amp" for "&amp;"). False for an ampersand that starts no reference,
// or when a callback answers false.
template <class Plain, class Reference>
bool split_references(std::string_view raw, Plain&& plain, Reference&& reference) {
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    if (!plain(raw.substr(0, amp))) return false;
    if (amp == std::string_view::npos) return true;
    const std::size_t semi = raw.find_first_of(";& \t\r\n<", amp + 1);
    if (semi == std::string_view::npos || raw[semi] != ';' || semi == amp + 1) return false;
    if (!reference(raw.substr(amp + 1, semi - amp - 1))) return false;
    raw.remove_prefix(semi + 1);
  }
  return true;
}

// XML's white space (space, tab, line feed, carriage return) off both ends.
std::string_view trim(std::string_view text);

}  // namespace qm::xml_events
