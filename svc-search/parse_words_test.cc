// Date literals against an outside reckoning: Python's calendar.timegm for
// the range of every literal, and its datetime.date for which days exist.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "svc-search/parse.h"
#include "testing/process/program.h"

namespace qm::parse {
namespace {

// Reads lines "Y M D" (0 for a part left out) and answers "lo hi" in UTC
// epoch seconds for the year, month or day, or "none" for a day that does
// not exist. 10000-01-01, past datetime's range, is the last day of 9999
// plus one day.
constexpr const char* kReckoner = R"(
import calendar, datetime, sys
def start(y, m, d):
    if y == 10000:
        return calendar.timegm((9999, 12, 31, 0, 0, 0)) + 86400
    return calendar.timegm((y, m, d, 0, 0, 0))
for line in sys.stdin:
    y, m, d = map(int, line.split())
    try:
        datetime.date(y, m or 1, d or 1)
    except ValueError:
        print("none")
        continue
    if m == 0:
        lo, hi = start(y, 1, 1), start(y + 1, 1, 1)
    elif d == 0:
        lo, hi = start(y, m, 1), start(y + m // 12, m % 12 + 1, 1)
    else:
        lo = start(y, m, d)
        hi = lo + 86400
    print(lo, hi)
)";

struct Literal {
  int year = 0, month = 0, day = 0;  // 0: left out
  std::string text() const {
    char buffer[32];
    if (month == 0) {
      std::snprintf(buffer, sizeof buffer, "%04d", year);
    } else if (day == 0) {
      std::snprintf(buffer, sizeof buffer, "%04d-%02d", year, month);
    } else {
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    }
    return buffer;
  }
};

// Python's answer for each literal, in order.
std::vector<std::string> reckon(const std::vector<Literal>& literals) {
  qm::testing::ChildProcess python({"python3", "-c", kReckoner}, {});
  for (const Literal& l : literals) {
    python.write_line(std::to_string(l.year) + " " + std::to_string(l.month) + " " +
                      std::to_string(l.day));
  }
  python.close_input();
  std::vector<std::string> answers;
  while (auto line = python.read_line()) answers.push_back(*line);
  EXPECT_EQ(python.wait(), 0) << python.stderr_text();
  return answers;
}

std::string ours(const std::string& text) {
  const auto range = parse_date_literal(text);
  if (!range) return "none";
  return std::to_string(static_cast<std::int64_t>(range->first)) + " " +
         std::to_string(static_cast<std::int64_t>(range->second));
}

TEST(DateLiteral, AgreesWithPython) {
  std::vector<Literal> literals;
  for (const int year : {1, 1969, 1970, 2024, 9999}) {
    literals.push_back({year});
    for (int month = 1; month <= 12; ++month) literals.push_back({year, month});
    literals.push_back({year, 1, 1});
    literals.push_back({year, 12, 31});
  }
  for (int year = 1896; year <= 2104; ++year) literals.push_back({year, 2, 29});
  literals.push_back({2023, 4, 31});
  literals.push_back({1900, 2, 29});
  literals.push_back({2000, 2, 29});

  const std::vector<std::string> answers = reckon(literals);
  ASSERT_EQ(answers.size(), literals.size());
  for (std::size_t i = 0; i < literals.size(); ++i) {
    EXPECT_EQ(ours(literals[i].text()), answers[i]) << literals[i].text();
  }
}

TEST(DateLiteral, FormsAndRefusals) {
  const struct {
    std::string_view text;
    std::string_view range;
  } cases[] = {
      {"2024", "1704067200 1735689600"},
      {"2024-02", "1706745600 1709251200"},
      {"2024-2-29", "1709164800 1709251200"},
      {"2023-12", "1701388800 1704067200"},
      {" 2024-2 \u3000", "1706745600 1709251200"},
      {"0001", "-62135596800 -62104060800"},
      {"9999-12", "253399622400 253402300800"},
      {"2023-02-29", "none"},
      {"2024-13", "none"},
      {"2024-00", "none"},
      {"2024-003", "none"},
      {"2024-1-0", "none"},
      {"2024-1-001", "none"},
      {"24", "none"},
      {"02024", "none"},
      {"2024-", "none"},
      {"-2024", "none"},
      {"0000", "none"},
      {"2024-01-01-01", "none"},
      {"2024--1", "none"},
      {"2024-+1", "none"},
      {"2O24", "none"},
      {"", "none"},
      {"\u0662\u0660\u0662\u0664", "none"},  // Arabic-Indic digits are not ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(ours(std::string(c.text)), c.range) << c.text;
}

}  // namespace
}  // namespace qm::parse
