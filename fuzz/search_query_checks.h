// What both query-language targets check of a reading: every notice lies in
// the text (on character boundaries when the text is UTF-8, as every text the
// command receives is), a tree given passes the tree check, and its JSON
// form reads back as the same tree.
#pragma once

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "records/json_text.h"
#include "svc-search/query_reading.h"
#include "svc-search/query_tree.h"

namespace qm::fuzz {

inline bool on_boundary(std::string_view text, std::uint64_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

inline void check_reading(std::string_view text, const QueryReading& reading) {
  const bool utf8 = is_valid_utf8(text);
  for (const SearchDiagnostic& notice : reading.diagnostics) {
    expect(notice.start <= notice.end && notice.end <= text.size(), "a notice lies in the text");
    expect(!utf8 || (on_boundary(text, notice.start) && on_boundary(text, notice.end)),
           "a notice starts and ends on character boundaries");
    expect(!notice.message.empty(), "a notice has a message");
  }
  if (!reading.query) return;
  expect(!query_tree::check(*reading.query), "a tree given passes the tree check");
  const std::string json = records::to_text(*reading.query);
  const auto back = records::read_text<SearchAstDto>(json);
  expect(back && records::to_text(*back) == json, "a tree given reads back from its JSON form");
}

}  // namespace qm::fuzz
