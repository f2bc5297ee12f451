// The plain query language on any text, as parse_search_query reads it.
#include "fuzz/fuzz_support.h"
#include "fuzz/search_query_checks.h"
#include "svc-search/plain.h"

int qm::fuzz::search_plain_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::as_text(data, size);
  qm::fuzz::check_reading(text, qm::plain::interpret_query(text));
  return 0;
}
