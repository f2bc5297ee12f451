// The rows of the two query languages, read as search_query reads a typed
// query, and of the glob matcher behind pk_glob, which matches a pattern of
// at most 1,024 characters against any indexed row.
#include <string>

#include "api-host/sketch_dispatch.h"
#include "bench/linear_cases.h"
#include "bench/linear_shapes.h"
#include "platform/text.h"
#include "svc-search/parse.h"
#include "svc-search/plain.h"
#include "svc-search/query_tree.h"
#include "svc-search/query_vocab.h"
#include "svc-search/search_exec.h"

namespace qm::bench::linear {

namespace linear_cases_search_detail {

// A query is typed or pasted into one argument of a call; the readers look
// at its first 1,024 words only, and any one word may be long.
constexpr std::size_t kQueryCap = kCallCap;
// A pattern and a row: the pattern's 1,024 characters, a row as long as the
// largest document.
constexpr std::size_t kPatternCap = query_tree::kMaxGlobChars;
constexpr std::size_t kRowCap = sketch_dispatch::kDocumentCap;

void read_advanced(std::string_view text) {
  static const QueryVocabulary vocabulary = [] {
    QueryVocabulary v = query_vocab::build();
    v.notebooks = {{"nb1", "Home"}, {"nb2", "  Travel "}};
    v.sections = {{"s1", "Work"}, {"s2", "caf\u00e9"}};
    return v;
  }();
  (void)parse::parse_query(text, vocabulary);
}

void read_plain(std::string_view text) { (void)plain::interpret_query(text); }

// The pattern before the first line feed, the text after it.
void read_glob(std::string_view input) {
  const std::size_t cut = input.find('\n');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  if (!is_valid_utf8(pattern) || !is_valid_utf8(text)) return;
  (void)search_exec::glob_match(code_points(pattern), code_points(text));
}

// A pattern of a star, `a` and a `b` that never matches, of
// `pattern_chars`, against a run of `a` of the rest.
std::string star_tail(std::size_t bytes, std::size_t pattern_chars) {
  std::string out = "*" + std::string(pattern_chars - 2, 'a') + "b\n";
  out.append(bytes > out.size() ? bytes - out.size() : 1, 'a');
  return out;
}

// clang-format off
constexpr LinearCase kCases[] = {
  {"search_parse", "many words", kQueryCap, [](std::size_t n) { return fill("@", "word ", n); }, read_advanced},
  {"search_parse", "one long word", kQueryCap, [](std::size_t n) { return fill("@", kLetters, n); }, read_advanced},
  {"search_parse", "long phrase", kQueryCap, [](std::size_t n) { return fill("\"@\"", "w ", n); }, read_advanced},
  {"search_parse", "open phrase", kQueryCap, [](std::size_t n) { return fill("title:\"@", "w\\\" ", n); }, read_advanced},
  {"search_parse", "deep parentheses", kQueryCap, [](std::size_t n) { return fill("@a", "(", n); }, read_advanced},
  {"search_parse", "many operators", kQueryCap, [](std::size_t n) { return fill("@", "a OR -b AND NOT (c) ", n); }, read_advanced},
  {"search_parse", "many filters", kQueryCap, [](std::size_t n) { return fill("@", "tag:x title:\"y z\" notebook:Work before:2024-01-01 ", n); }, read_advanced},
  {"search_parse", "long glob", kQueryCap, [](std::size_t n) { return fill("@", "a*?[bc]", n); }, read_advanced},
  {"search_parse", "white space", kQueryCap, [](std::size_t n) { return fill("@a", " \t\xE3\x80\x80", n); }, read_advanced},
  {"search_plain", "many words", kQueryCap, [](std::size_t n) { return fill("@", "word ", n); }, read_plain},
  {"search_plain", "one long word", kQueryCap, [](std::size_t n) { return fill("@", kLetters, n); }, read_plain},
  {"search_plain", "punctuation", kQueryCap, [](std::size_t n) { return fill("@a", ",.;!?-", n); }, read_plain},
  {"search_plain", "long glob", kQueryCap, [](std::size_t n) { return fill("@", "a*?[bc]", n); }, read_plain},
  {"search_plain", "dates and kinds", kQueryCap, [](std::size_t n) { return fill("@", "photos march 2024 2024-01-31 ", n); }, read_plain},
  {"search_glob", "star tail on a run", 4 * kPatternCap, [](std::size_t n) { return star_tail(n, n / 4); }, read_glob},
  {"search_glob", "capped pattern on a long row", kRowCap, [](std::size_t n) { return star_tail(n, kPatternCap); }, read_glob},
  {"search_glob", "many stars", 2 * kPatternCap, [](std::size_t n) { return fill("@b\n", "*a", n / 2) + std::string(n / 2, 'a'); }, read_glob},
  {"search_glob", "classes on a long row", kRowCap, [](std::size_t n) { return "*[a-c][!x]?b\n" + std::string(n, 'a'); }, read_glob},
  {"search_glob", "many open classes", kRowCap, [](std::size_t n) { return std::string(n, '[') + "\n"; }, read_glob},
};
// clang-format on

}  // namespace linear_cases_search_detail

std::span<const LinearCase> search_cases() { return linear_cases_search_detail::kCases; }

}  // namespace qm::bench::linear
