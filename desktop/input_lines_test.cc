// The headless input's line splitting: lines whatever the reads' boundaries,
// and the cap on a line's length.
#include "desktop/input_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::desktop {
namespace {

// The lines of `input` fed in pieces of `piece` bytes, each as its number and
// text, or its number and "(over the cap)".
std::vector<std::string> split(std::string_view input, std::size_t piece, std::size_t cap) {
  InputLines lines(cap);
  std::vector<std::string> out;
  const auto keep = [&out](InputLines::Line line) {
    out.push_back(std::to_string(line.number) + ":" + line.text.value_or("(over the cap)"));
  };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    lines.feed(input.substr(at, piece), keep);
  }
  lines.finish(keep);
  return out;
}

TEST(InputLinesTest, LinesAreTheSameWhateverTheReadsAndLongOnesAreDropped) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"one line", "abc\n", {"1:abc"}},
      {"no final line feed", "abc\nde", {"1:abc", "2:de"}},
      {"empty lines count", "\n\nx\n", {"1:", "2:", "3:x"}},
      {"exactly the cap", "12345\nab\n", {"1:12345", "2:ab"}},
      {"one byte over", "123456\nab\n", {"1:(over the cap)", "2:ab"}},
      {"over the cap without a line feed", "ab\n1234567890", {"1:ab", "2:(over the cap)"}},
      {"two long lines in a row",
       "123456\n1234567\nz",
       {"1:(over the cap)", "2:(over the cap)", "3:z"}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}}) {
      EXPECT_EQ(split(c.input, piece, 5), c.lines) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace qm::desktop
