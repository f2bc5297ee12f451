// One page of an object store's ListObjectsV2 listing, read into the keys
// and sizes the reclaim relies on. Whatever the page leaves out is never
// reclaimed, so a page that cannot be read whole is refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backup/objects/object_interface.h"
#include "errors/error.h"

namespace qm::s3_xml {

struct ListPage {
  std::vector<ObjectMeta> entries;                     // in document order; keys checked, no sha256
  bool is_truncated = false;                           // an IsTruncated of exactly "true"
  std::optional<std::string> next_continuation_token;  // the last one given
};

// Elements are matched by local name ("s3:Key" is a Key). An element's text
// is assembled from its pieces, the five named references decoded, and
// trimmed of XML white space once, at both ends. Key and Size count inside a
// Contents element only; each Contents needs both. Refusals are
// DestinationUnavailable with one of:
//   "destination listing is not well-formed XML" (a bare "&" included)
//   "destination listing declared a DTD"
//   "destination listing is not valid UTF-8"
//   "destination listing used an unknown XML entity" (numeric ones too)
//   "destination listing entry carried no object key"
//   "destination listing entry carried no object size"
//   "destination listing reported an unreadable object size" (anything but
//     an optional "+" and decimal digits within 64 bits)
// or ObjectKey::parse's refusal of a key.
SvcResult<ListPage> parse_list_page(std::span<const std::uint8_t> body);

}  // namespace qm::s3_xml
