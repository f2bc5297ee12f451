// The advanced query language on any text, as parse_search_query reads it,
// with a vocabulary holding notebook and section names for scope filters.
#include "fuzz/fuzz_support.h"
#include "fuzz/search_query_checks.h"
#include "svc-search/parse.h"
#include "svc-search/query_vocab.h"

namespace qm::fuzz::search_parse_fuzz {

qm::QueryVocabulary vocabulary() {
  qm::QueryVocabulary v = qm::query_vocab::build();
  v.notebooks = {{"nb1", "Home"}, {"nb2", "  Travel "}};
  v.sections = {{"s1", "Work"}, {"s2", "caf\u00e9"}};
  return v;
}

}  // namespace qm::fuzz::search_parse_fuzz

int qm::fuzz::search_parse_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  static const qm::QueryVocabulary kVocabulary = vocabulary();
  const std::string_view text = qm::fuzz::as_text(data, size);
  qm::fuzz::check_reading(text, qm::parse::parse_query(text, kVocabulary));
  return 0;
}
