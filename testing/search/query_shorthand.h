// Query trees and notices written short, so that a table of cases reads at
// a glance:
//
//   and(text(cats), not(prefix(meet), phrase(two words)))
//   or(tag(paris), kind(picture)), date(1704067200, 1735689600),
//   scope(n1), glob(a*b), glob(meet, title), geo(0, 0, 1, 1)
//
// and a notice as "start-end message". A tree that is none is "none".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "svc-search/query_reading.h"
#include "svc-search/search_ast.h"

namespace qm::testing {

std::string shorthand(const SearchLeafDto& leaf);
std::string shorthand(const SearchAstDto& tree);
std::string shorthand(const std::optional<SearchAstDto>& tree);

std::string notice_line(const SearchDiagnostic& notice);
std::vector<std::string> notice_lines(const std::vector<SearchDiagnostic>& notices);

}  // namespace qm::testing
