// The headless runner's input: the bytes split into lines as the runner
// splits them (InputLines, with a small cap so that overlong lines are met
// too), and each line read for what it asks (read_headless_line),
// with and without the test hooks, starting nothing. Every line is either
// used or answered with an error text; what the runner writes back from a
// line (a call's id, the drop it reports) is JSON that reads again.
#include "desktop/headless_line.h"

#include "desktop/input_lines.h"
#include "fuzz/fuzz_support.h"
#include "records/json_text.h"

namespace qm::fuzz::headless_line_fuzz {

using namespace qm;

void check(const desktop::HeadlessLine& line) {
  if (const auto* call = std::get_if<desktop::CallLine>(&line)) {
    fuzz::expect(records::parse_json_text(call->id_json).has_value(), "a call's id is JSON");
  }
  if (const auto* drop = std::get_if<desktop::DropLine>(&line)) {
    fuzz::expect(records::parse_json_text(drop->told_line).has_value(), "a drop's line is JSON");
  }
}

}  // namespace qm::fuzz::headless_line_fuzz

int qm::fuzz::headless_line_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto read_line = [](const desktop::InputLines::Line& line) {
    if (!line.text) return;  // over the cap: answered with its number alone
    for (const bool test_release : {false, true}) {
      auto read = desktop::read_headless_line(*line.text, test_release);
      if (read) {
        check(*read);
      } else {
        fuzz::expect(!read.error().empty(), "a refused line has an error text");
      }
    }
  };
  // The same bytes in two splits: whole, and in reads of 7 bytes, as a pipe
  // may hand them over; the cap of 256 bytes makes long seeds overlong.
  desktop::InputLines whole(256);
  whole.feed(input, read_line);
  whole.finish(read_line);
  desktop::InputLines pieces(256);
  for (std::size_t at = 0; at < input.size(); at += 7) pieces.feed(input.substr(at, 7), read_line);
  pieces.finish(read_line);
  return 0;
}
