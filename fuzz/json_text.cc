// The strict JSON text reader, both ways the program reads text: whole
// (parse_json_text, parse_json_value), and as a prefix for the record
// reader (parse_json_prefix), with repeated keys kept and merged. Any text
// either reads or is refused with a message; the two readings agree on which,
// and a value read is written as text that reads again.
#include "records/json_text.h"

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "records/record.h"

int qm::fuzz::json_text_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text = fuzz::as_text(data, size);
  for (const bool merge : {false, true}) {
    records::ParseOptions options;
    options.merge_repeated_keys = merge;
    const auto whole = records::parse_json_text(text, options);
    const auto prefix = records::parse_json_prefix(text, options);
    fuzz::expect(whole.has_value() != prefix.error.has_value(),
                 "parse_json_text and parse_json_prefix agree on whether the text is JSON");
    if (!whole) {
      fuzz::expect(!whole.error().message.empty(), "a refusal has a message");
      fuzz::expect(prefix.error_offset <= text.size(), "the fault lies within the text");
      continue;
    }
    const std::string written = records::to_text(*whole);
    fuzz::expect(records::parse_json_text(written, options).has_value(),
                 "a value read is written as text that reads again");
    const auto value = records::parse_json_value(text, options);
    fuzz::expect(value.has_value(), "parse_json_value reads what parse_json_text reads");
  }
  return 0;
}
