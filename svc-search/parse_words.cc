// The word routines of the query languages: kind words, date literals and
// the glob test.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/text.h"
#include "svc-search/parse.h"

namespace qm::parse {

namespace parse_words_detail {

struct KindWord {
  std::string_view word;
  KindTarget target;
};

constexpr KindWord kKindWords[] = {
    {"picture", KindInstances{"picture"}},
    {"photo", KindInstances{"picture"}},
    {"image", KindInstances{"picture"}},
    {"calendar", KindInstances{"calendar"}},
    {"notebook", KindNodes{"notebook"}},
    {"section", KindNodes{"group"}},
    {"group", KindNodes{"group"}},
    {"page", KindNodes{"page"}},
    {"canvas", KindRichText{}},
    {"note", KindRichText{}},
    {"richtext", KindRichText{}},
    {"rich_text", KindRichText{}},
    {"table", KindDataset{}},
    {"dataset", KindDataset{}},
    {"spreadsheet", KindDataset{}},
};

bool all_ascii_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The value of 1 to `max_digits` ASCII digits, else none.
std::optional<unsigned> small_number(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits || !all_ascii_digits(text)) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

std::vector<std::string_view> split_at_hyphens(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t hyphen = text.find('-', start);
    parts.push_back(text.substr(start, hyphen - start));
    if (hyphen == std::string_view::npos) return parts;
    start = hyphen + 1;
  }
}

double epoch_seconds(std::chrono::year_month_day day) {
  return static_cast<double>(std::chrono::sys_days(day).time_since_epoch().count()) * 86400.0;
}

}  // namespace parse_words_detail

std::optional<KindTarget> resolve_kind_word(std::string_view text) {
  using namespace parse_words_detail;
  const std::string word = ascii_lower(trim_unicode_white_space(text));
  for (const KindWord& entry : kKindWords) {
    if (entry.word == word) return entry.target;
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> parse_date_literal(std::string_view text) {
  using namespace parse_words_detail;
  using namespace std::chrono;
  const std::vector<std::string_view> parts = split_at_hyphens(trim_unicode_white_space(text));
  if (parts.size() > 3 || parts[0].size() != 4) return std::nullopt;
  const auto y = small_number(parts[0], 4);
  if (!y || *y < 1 || *y > 9999) return std::nullopt;
  const year the_year{static_cast<int>(*y)};
  if (parts.size() == 1) {
    return std::pair{epoch_seconds(the_year / January / 1),
                     epoch_seconds((the_year + years{1}) / January / 1)};
  }
  const auto m = small_number(parts[1], 2);
  if (!m || *m < 1 || *m > 12) return std::nullopt;
  const year_month the_month = the_year / month{*m};
  if (parts.size() == 2) {
    return std::pair{epoch_seconds(the_month / 1), epoch_seconds((the_month + months{1}) / 1)};
  }
  const auto d = small_number(parts[2], 2);
  const year_month_day the_day = the_month / day{d.value_or(0)};
  if (!d || !the_day.ok()) return std::nullopt;
  const double midnight = epoch_seconds(the_day);
  return std::pair{midnight, midnight + 86400.0};
}

bool is_glob_pattern(std::string_view word) {
  if (word.find_first_of("?[") != std::string_view::npos) return true;
  const auto stars = std::ranges::count(word, '*');
  if (stars >= 2) return true;
  if (stars == 1) return word.back() != '*' || word.size() == 1;
  return false;
}

}  // namespace qm::parse
