// Both query languages on texts nobody would type: thousands from a seeded
// generator (every kind of token, unbalanced quotes and brackets, multi-byte
// and white-space characters), and pastes of a megabyte. Neither language
// may fail, every notice must lie inside the text on character boundaries,
// a tree given must pass the tree check and survive its JSON form, and a
// paste is read only as far as the token and word limits reach.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_text.h"
#include "svc-search/parse.h"
#include "svc-search/plain.h"
#include "svc-search/query_tree.h"
#include "svc-search/query_vocab.h"

namespace qm {
namespace {

bool on_boundary(std::string_view text, std::uint64_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// What every reading promises, whatever the text; with `round_trip`, also
// that its tree reads back from its JSON form unchanged.
void expect_sound(std::string_view text, const QueryReading& reading, std::string_view mode,
                  bool round_trip = false) {
  for (const SearchDiagnostic& notice : reading.diagnostics) {
    EXPECT_LE(notice.start, notice.end) << mode << ": " << notice.message << " in " << text;
    EXPECT_LE(notice.end, text.size()) << mode << ": " << notice.message << " in " << text;
    EXPECT_TRUE(on_boundary(text, notice.start) && on_boundary(text, notice.end))
        << mode << ": " << notice.message << " in " << text;
    EXPECT_FALSE(notice.message.empty()) << mode << " in " << text;
  }
  if (!reading.query) return;
  EXPECT_EQ(query_tree::check(*reading.query), std::nullopt) << mode << " in " << text;
  if (!round_trip) return;
  const std::string json = records::to_text(*reading.query);
  const auto back = records::read_text<SearchAstDto>(json);
  ASSERT_TRUE(back) << back.error().to_string() << " for " << json;
  EXPECT_EQ(records::to_text(*back), json);
}

QueryVocabulary vocabulary() {
  QueryVocabulary v = query_vocab::build();
  v.notebooks = {{"nb1", "Home"}};
  v.sections = {{"s1", "Work"}, {"s2", "caf\u00e9"}};
  return v;
}

// Pieces a text is made of: words, fields known and not, operators,
// brackets, quotes, patterns, dates, months, kinds, fillers, punctuation,
// characters of two to four bytes and white space of every width.
const std::vector<std::string> kPieces = {
    "cats",
    "meet*",
    "*",
    "a*b",
    "wh?t",
    "[ab]c",
    "[",
    "]",
    "?",
    "**",
    "x-ray",
    "-",
    "--",
    "(",
    ")",
    "((",
    "))",
    "\"",
    "\"\"",
    "\"two words\"",
    "AND",
    "or",
    "Not",
    "and",
    "OR",
    "title:",
    "title:meet",
    "body:\"open",
    "column:",
    "tag:",
    "tag:urgent",
    "tag:proj*",
    "kind:photo",
    "kind:photos",
    "KIND:",
    "date:2024-02-30",
    "after:2024",
    "before:2024-02",
    "date:",
    "notebook:Home",
    "section:work",
    "notebook:",
    "notebook:\"caf\u00e9\"",
    "foo:bar",
    "2024:x",
    "http://x",
    ":",
    "::",
    "a:b:c",
    "2024",
    "2019",
    "1850",
    "0000",
    "march",
    "May",
    "sept",
    "2024-2-29",
    "2023-02-29",
    "photos",
    "notes",
    "tables",
    "the",
    "of",
    "&",
    "from",
    "Budget,",
    "2023.",
    "(invoice)",
    "what?",
    "!",
    "'",
    ";",
    ",",
    ".",
    "caf\u00e9",
    "\u20ac",
    "\U0001D11E",
    "\u00e9*",
    "\u00e9?",
    " ",
    "  ",
    "\t",
    "\n",
    "\u00a0",
    "\u3000",
    "\u2028",
    "\u0085",
    "\u200a",
    "\u202f",
};

std::string generated_text(std::mt19937& random) {
  std::uniform_int_distribution<std::size_t> count(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::bernoulli_distribution joined(0.3);  // no space between two pieces
  std::string text;
  for (std::size_t n = count(random); n > 0; --n) {
    text += kPieces[pick(random)];
    if (!joined(random)) text += ' ';
  }
  return text;
}

TEST(QueryRobustness, GeneratedTextsReadSoundly) {
  std::mt19937 random(20240229);
  const QueryVocabulary v = vocabulary();
  for (int i = 0; i < 3000; ++i) {
    const std::string text = generated_text(random);
    const bool round_trip = i % 4 == 0;  // writing and reading JSON is the slow part
    expect_sound(text, parse::parse_query(text, v), "advanced", round_trip);
    expect_sound(text, plain::interpret_query(text), "plain", round_trip);
    if (HasFailure()) return;  // the first text that breaks a promise is enough
  }
}

TEST(QueryRobustness, LongRunsOfOnePiece) {
  const QueryVocabulary v = vocabulary();
  for (const std::string& piece :
       {std::string("("), std::string(")"), std::string("-"), std::string("NOT "),
        std::string("- "), std::string("\""), std::string("a OR "), std::string("-a "),
        std::string(":"), std::string("\u3000"), std::string("x*y ")}) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += piece;
    expect_sound(text, parse::parse_query(text, v), "advanced");
    expect_sound(text, plain::interpret_query(text), "plain");
  }
}

TEST(QueryRobustness, BytesThatAreNotUtf8NeverBreakTheReaders) {
  const QueryVocabulary v = vocabulary();
  for (const std::string_view text :
       {std::string_view("\xff"), std::string_view("a \xc3"), std::string_view("\"\xe2\x82"),
        std::string_view("title:\xf0\x9d"), std::string_view("\xed\xa0\x80 -\xc0\xaf x")}) {
    const QueryReading advanced = parse::parse_query(text, v);
    const QueryReading plain = plain::interpret_query(text);
    for (const auto* reading : {&advanced, &plain}) {
      for (const SearchDiagnostic& notice : reading->diagnostics) {
        EXPECT_LE(notice.start, notice.end);
        EXPECT_LE(notice.end, text.size());
      }
    }
  }
}

constexpr std::size_t kMegabyte = 1 << 20;

std::string megabyte_of(std::string_view piece) {
  std::string text;
  text.reserve(kMegabyte + piece.size());
  while (text.size() < kMegabyte) text += piece;
  return text;
}

TEST(QueryRobustness, AMegabytePasteIsReadUpToTheLimits) {
  const QueryVocabulary v = vocabulary();
  const std::string words = megabyte_of("lorem ");
  const std::string size = std::to_string(words.size());
  const QueryReading advanced = parse::parse_query(words, v);
  ASSERT_FALSE(advanced.diagnostics.empty());
  EXPECT_EQ(advanced.diagnostics.front().start, 1024u * 6 - 1);
  EXPECT_EQ(advanced.diagnostics.front().message, "query too long; truncated");
  const QueryReading plain = plain::interpret_query(words);
  ASSERT_FALSE(plain.diagnostics.empty());
  EXPECT_EQ(plain.diagnostics.front().start, 1024u * 6);

  // One word of a megabyte is one token, kept whole.
  const std::string one_word(kMegabyte, 'x');
  const QueryReading word = parse::parse_query(one_word, v);
  ASSERT_TRUE(word.query);
  EXPECT_TRUE(word.diagnostics.empty());
  expect_sound(one_word, plain::interpret_query(one_word), "plain");

  // White space only: read to its end, and nothing to say.
  const std::string blank = megabyte_of(" \u3000\t");
  EXPECT_TRUE(parse::parse_query(blank, v).diagnostics.empty());
  EXPECT_TRUE(plain::interpret_query(blank).diagnostics.empty());
}

// The text of a megabyte whose readable part is one page: 1,025 words, then
// bytes the readers must never touch. Reading past the first page faults.
class GuardedText {
 public:
  GuardedText() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* region =
        mmap(nullptr, kMegabyte, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(region, MAP_FAILED);
    base_ = static_cast<char*>(region);
    std::string head;
    for (int i = 0; i < 1025; ++i) head += "w ";
    head.resize(page_, 'x');  // a 1,026th word runs into the guard
    std::copy(head.begin(), head.end(), base_);
    EXPECT_EQ(mprotect(base_ + page_, kMegabyte - page_, PROT_NONE), 0);
  }
  ~GuardedText() { munmap(base_, kMegabyte); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  std::string_view text() const { return {base_, kMegabyte}; }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
};

TEST(QueryRobustness, NothingPastTheLimitsIsRead) {
  const GuardedText guarded;
  const std::string_view text = guarded.text();

  const QueryReading advanced = parse::parse_query(text, vocabulary());
  ASSERT_EQ(advanced.diagnostics.size(), 2u);
  EXPECT_EQ(advanced.diagnostics[0].start, 2047u);  // where the 1,024th word ends
  EXPECT_EQ(advanced.diagnostics[0].end, kMegabyte);
  EXPECT_EQ(advanced.diagnostics[0].message, "query too long; truncated");
  EXPECT_EQ(advanced.diagnostics[1].message, "search query too complex");

  const QueryReading plain = plain::interpret_query(text);
  ASSERT_EQ(plain.diagnostics.size(), 2u);
  EXPECT_EQ(plain.diagnostics[0].start, 2048u);  // where the 1,025th word starts
  EXPECT_EQ(plain.diagnostics[0].end, kMegabyte);
  EXPECT_EQ(plain.diagnostics[0].message, "query too long; truncated");
}

}  // namespace
}  // namespace qm
