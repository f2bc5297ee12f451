// The headless runner's input: the bytes split into lines as the runner
// splits them, and each line read for what it asks (read_headless_line),
// with and without the test hooks, starting nothing. Every line is either
// used or answered with an error text; what the runner writes back from a
// line (a call's id, the drop it reports) is JSON that reads again.
#include "desktop/headless_line.h"

#include "fuzz/fuzz_support.h"
#include "records/json_text.h"

namespace {

using namespace qm;

void check(const lib::HeadlessLine& line) {
  if (const auto* call = std::get_if<lib::CallLine>(&line)) {
    fuzz::expect(records::parse_json_text(call->id_json).has_value(), "a call's id is JSON");
  }
  if (const auto* drop = std::get_if<lib::DropLine>(&line)) {
    fuzz::expect(records::parse_json_text(drop->told_line).has_value(), "a drop's line is JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    for (const bool test_release : {false, true}) {
      auto read = lib::read_headless_line(line, test_release);
      if (read) {
        check(*read);
      } else {
        fuzz::expect(!read.error().empty(), "a refused line has an error text");
      }
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return 0;
}
