// Reading a plain search text, in these steps: cut it into cleaned words
// (at most 1,024), drop the filler words, then turn the words into parts in
// this order: every glob pattern, the one date, every kind word, then each
// remaining word as a tag or a text term. The parts are joined by And into
// a left-leaning chain, which goes through the tree check.
#include "svc-search/plain.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "svc-search/parse.h"
#include "svc-search/query_text.h"
#include "svc-search/query_tree.h"

namespace qm::plain {

namespace plain_detail {

constexpr std::size_t kMaxWords = 1024;

// Removed from both ends of a word; the second set applies unless the word
// is a glob pattern once the first is gone.
constexpr std::string_view kFirstTrim = "!\"'(),.:;";
constexpr std::string_view kSecondTrim = "!\"'(),.:;?[]";

constexpr std::array<std::string_view, 11> kFillerWords = {"a",   "&",   "of",  "in",   "to",  "an",
                                                           "all", "the", "and", "from", "with"};

struct MonthName {
  std::string_view word;
  unsigned month;
};
constexpr MonthName kMonthNames[] = {
    {"jan", 1},  {"january", 1},  {"feb", 2},    {"february", 2},  {"mar", 3},  {"march", 3},
    {"apr", 4},  {"april", 4},    {"may", 5},    {"jun", 6},       {"june", 6}, {"jul", 7},
    {"july", 7}, {"aug", 8},      {"august", 8}, {"sep", 9},       {"sept", 9}, {"september", 9},
    {"oct", 10}, {"october", 10}, {"nov", 11},   {"november", 11}, {"dec", 12}, {"december", 12},
};

struct KindWord {
  std::string_view word;
  std::string_view kind;
};
constexpr KindWord kKindWords[] = {
    {"pic", "picture"},        {"pics", "picture"},     {"photo", "picture"},
    {"photos", "picture"},     {"image", "picture"},    {"images", "picture"},
    {"picture", "picture"},    {"pictures", "picture"}, {"page", "page"},
    {"pages", "page"},         {"note", "canvas"},      {"notes", "canvas"},
    {"canvas", "canvas"},      {"canvases", "canvas"},  {"richtext", "canvas"},
    {"event", "calendar"},     {"events", "calendar"},  {"calendar", "calendar"},
    {"calendars", "calendar"}, {"table", "table"},      {"tables", "table"},
    {"dataset", "table"},      {"datasets", "table"},   {"spreadsheet", "table"},
    {"spreadsheets", "table"}, {"group", "section"},    {"groups", "section"},
    {"section", "section"},    {"sections", "section"}, {"notebook", "notebook"},
    {"notebooks", "notebook"},
};

struct PlainWord {
  std::string_view cleaned;  // letter case as typed
  std::string lower;         // ASCII lower case
  std::size_t start = 0;     // the raw word, punctuation included
  std::size_t end = 0;
  bool glob = false;
  bool used = false;
};

std::string_view trim(std::string_view word, std::string_view set) {
  const std::size_t first = word.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return word.substr(first, word.find_last_not_of(set) - first + 1);
}

bool is_four_digits(std::string_view word) {
  return word.size() == 4 && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string_view> kind_of(std::string_view lower_word) {
  for (const KindWord& entry : kKindWords) {
    if (entry.word == lower_word) return entry.kind;
  }
  return std::nullopt;
}

SearchAstDto tag_or_text(std::string_view word) {
  return search_ast::either(search_ast::leaf(SearchLeafDto::Tag{std::string(word)}),
                            search_ast::leaf(SearchLeafDto::Text{std::string(word), false}));
}

class Interpreter {
 public:
  explicit Interpreter(std::string_view text) : text_(text) {}

  QueryReading run() && {
    read_words();
    if (rejected_) return {std::move(notices_), {}};
    std::erase_if(words_, [](const PlainWord& w) {
      return !w.glob && std::ranges::find(kFillerWords, w.lower) != kFillerWords.end();
    });
    if (words_.empty()) return {std::move(notices_), {}};
    add_globs();
    add_date();
    add_kinds();
    add_ordinary_words();
    return finish();
  }

 private:
  // The cleaned words of the text, up to kMaxWords; one more non-empty word
  // ends the reading with a notice, and nothing after it is looked at.
  void read_words() {
    std::size_t pos = query_text::skip_white_space(text_, 0);
    while (pos < text_.size()) {
      const std::size_t start = pos;
      while (pos < text_.size() && !query_text::is_white_space_at(text_, pos)) {
        pos = query_text::char_end(text_, pos);
      }
      PlainWord word = clean(start, pos);
      if (!word.cleaned.empty()) {
        if (words_.size() == kMaxWords) {
          notice(start, text_.size(), "query too long; truncated");
          return;
        }
        if (query_text::holds_nul(word.cleaned)) {
          notice(start, pos, std::string(query_text::kNulInWord));
          rejected_ = true;
        }
        words_.push_back(std::move(word));
      }
      pos = query_text::skip_white_space(text_, pos);
    }
  }

  PlainWord clean(std::size_t start, std::size_t end) const {
    const std::string_view raw = text_.substr(start, end - start);
    PlainWord word;
    word.start = start;
    word.end = end;
    word.cleaned = trim(raw, kFirstTrim);
    word.glob = parse::is_glob_pattern(word.cleaned);
    if (!word.glob) word.cleaned = trim(raw, kSecondTrim);
    if (!word.cleaned.empty()) word.lower = ascii_lower(word.cleaned);
    return word;
  }

  void add_globs() {
    for (PlainWord& word : words_) {
      if (!word.glob) continue;
      word.used = true;
      if (count_chars(word.cleaned) <= query_tree::kMaxGlobChars) {
        parts_.push_back(
            search_ast::leaf(SearchLeafDto::Glob{std::string(word.cleaned), std::nullopt}));
        notice(word.start, word.end, "treating '" + std::string(word.cleaned) + "' as a pattern");
      } else {
        parts_.push_back(tag_or_text(word.cleaned));
        notice(word.start, word.end, "pattern too long; treated as text");
      }
    }
  }

  // The first word (or month and year) that reads as a date; later
  // date-like words stay ordinary words.
  void add_date() {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (words_[i].used) continue;
      PlainWord* next = i + 1 < words_.size() ? &words_[i + 1] : nullptr;
      if (next && try_month_and_year(words_[i], *next)) return;
      if (try_single_date(words_[i])) return;
    }
  }

  // A month name and a four-digit year, in either order.
  bool try_month_and_year(PlainWord& first, PlainWord& second) {
    std::optional<unsigned> month;
    std::string_view year;
    if ((month = month_number(first.lower)) && is_four_digits(second.cleaned)) {
      year = second.cleaned;
    } else if (is_four_digits(first.cleaned) && (month = month_number(second.lower))) {
      year = first.cleaned;
    } else {
      return false;
    }
    char month_text[3];
    std::snprintf(month_text, sizeof month_text, "%02u", *month);
    const auto range = parse::parse_date_literal(std::string(year) + "-" + month_text);
    if (!range) return false;
    second.used = true;  // a month or a year is never a glob: not used before
    add_date_part(first, second, *range);
    return true;
  }

  // A date with hyphens, or a year from 1900 to 2099.
  bool try_single_date(PlainWord& word) {
    std::optional<std::pair<double, double>> range;
    if (word.cleaned.find('-') != std::string_view::npos) {
      range = parse::parse_date_literal(word.cleaned);
    }
    if (!range && is_four_digits(word.cleaned) && word.cleaned >= "1900" &&
        word.cleaned <= "2099") {
      range = parse::parse_date_literal(word.cleaned);
    }
    if (!range) return false;
    add_date_part(word, word, *range);
    return true;
  }

  void add_date_part(PlainWord& first, const PlainWord& last, std::pair<double, double> range) {
    first.used = true;
    parts_.push_back(search_ast::leaf(SearchLeafDto::DateRange{range.first, range.second}));
    const std::string_view read = text_.substr(first.start, last.end - first.start);
    notice(first.start, last.end, "interpreted '" + std::string(read) + "' as a date range");
  }

  void add_kinds() {
    for (PlainWord& word : words_) {
      if (word.used) continue;
      const auto kind = kind_of(word.lower);
      if (!kind) continue;
      word.used = true;
      parts_.push_back(search_ast::leaf(SearchLeafDto::Kind{std::string(*kind)}));
      const std::string_view raw = text_.substr(word.start, word.end - word.start);
      notice(word.start, word.end,
             "interpreted '" + std::string(raw) + "' as kind:" + std::string(*kind));
    }
  }

  void add_ordinary_words() {
    for (PlainWord& word : words_) {
      if (!word.used) parts_.push_back(tag_or_text(word.cleaned));
    }
  }

  // The parts as a left-leaning And chain, through the tree check.
  QueryReading finish() {
    SearchAstDto tree = std::move(parts_.front());
    for (std::size_t i = 1; i < parts_.size(); ++i) {
      tree = search_ast::both(std::move(tree), std::move(parts_[i]));
    }
    if (const auto refusal = query_tree::check(tree)) {
      notice(0, text_.size(), std::string(*refusal));
      return {std::move(notices_), {}};
    }
    return {std::move(notices_), std::move(tree)};
  }

  void notice(std::size_t start, std::size_t end, std::string message) {
    notices_.push_back({start, end, std::move(message)});
  }

  std::string_view text_;
  std::vector<PlainWord> words_;
  std::vector<SearchAstDto> parts_;
  std::vector<SearchDiagnostic> notices_;
  bool rejected_ = false;  // a word cannot be searched: no tree
};

}  // namespace plain_detail

QueryReading interpret_query(std::string_view text) {
  using namespace plain_detail;
  return Interpreter(text).run();
}

std::optional<unsigned> month_number(std::string_view lower_word) {
  using namespace plain_detail;
  for (const MonthName& name : kMonthNames) {
    if (name.word == lower_word) return name.month;
  }
  return std::nullopt;
}

}  // namespace qm::plain
