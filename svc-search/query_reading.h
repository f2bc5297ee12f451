// What reading a typed search text gives, in either language (parse.h,
// plain.h): the query tree, or none when the text cannot be run as typed,
// and the notices that explain the reading, each pointing into the text.
//
// A notice's `start` and `end` are byte offsets into the UTF-8 text, `end`
// excluded, always on character boundaries. Replies carry them as unsigned
// 32-bit numbers; the reply form writes a larger offset as 4294967295.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"
#include "svc-search/search_ast.h"

namespace qm {

struct SearchDiagnostic {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string message;
  friend bool operator==(const SearchDiagnostic&, const SearchDiagnostic&) = default;
};

struct QueryReading {
  std::vector<SearchDiagnostic> diagnostics;  // in the order they arose
  std::optional<SearchAstDto> query;
};

}  // namespace qm

namespace qm::records {

// {"start":…,"end":…,"message":…}
template <>
struct Codec<SearchDiagnostic> {
  static void write(JsonWriter& writer, const SearchDiagnostic& notice);
};

}  // namespace qm::records
