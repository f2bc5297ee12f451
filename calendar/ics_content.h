// The content lines of an iCalendar file, read by our own rules (a general
// iCalendar library folds names, escapes and line breaks its own way):
//
// - A line break is CR LF or LF alone. A line break followed by one space or
//   one tab is removed (unfolding), before the bytes are decoded, so a
//   character folded in two comes back whole. One leading byte-order mark is
//   skipped. Each logical line is then decoded as UTF-8, every ill-formed
//   sequence becoming U+FFFD; a NUL is an ordinary character.
// - A content line is `name *(";" param) ":" value`. The name runs to the
//   first ";" or ":" and is kept as written (names are compared exactly,
//   never case-folded). A parameter is `name "=" value`, its value possibly
//   quoted (quotes removed; ";", ":" and "," inside quotes are text); one
//   without "=" is left out. The value follows the first ":" outside quotes;
//   a line without one is no content line.
// - Every value has its backslash escapes resolved: \\ \, \; \: and \N or
//   \n (a line feed); any other backslash stays as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ics {

struct Parameter {
  std::string name;   // as written
  std::string value;  // as written, quotes removed

  friend bool operator==(const Parameter&, const Parameter&) = default;
};
using Parameters = std::vector<Parameter>;

struct ContentLine {
  std::string name;   // as written
  Parameters params;  // in written order, repeats kept
  std::string value;  // escapes resolved

  friend bool operator==(const ContentLine&, const ContentLine&) = default;
};

// The first parameter named exactly `name`, or null.
const Parameter* find_param(const Parameters& params, std::string_view name);

// The logical lines of a file, one at a time: unfolded, then decoded.
class LineReader {
 public:
  explicit LineReader(std::string_view bytes);

  // The next logical line, or none at the end of the input.
  std::optional<std::string> next();

 private:
  // The next physical line without its line break; advances past it.
  std::string_view next_physical();

  std::string_view rest_;
};

// Splits one logical line; none when it has no ":" outside quotes.
std::optional<ContentLine> parse_content_line(std::string_view line);

std::string resolve_escapes(std::string_view value);

}  // namespace qm::ics
