// The one-pass glob matcher against a matcher that backtracks to the last
// star, kept here only as the reference for what matches: both on random
// patterns and texts over letters whose case forms are not one-to-one, on
// long patterns (several words of states), and on texts made to match.
#include "svc-search/glob_pattern.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "svc-search/search_exec.h"

namespace qm::search_exec::glob_pattern_test {

// ---- the reference: after a mismatch past a star, the star takes one more
// character and the rest of the pattern is tried again ----

char32_t lower_of(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}
char32_t upper_of(char32_t c) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

bool same_char(char32_t a, char32_t b) { return a == b || lower_of(a) == lower_of(b); }

bool in_range(char32_t c, char32_t lo, char32_t hi) {
  const auto between = [](char32_t x, char32_t from, char32_t to) { return from <= x && x <= to; };
  for (char32_t x : {c, lower_of(c), upper_of(c)}) {
    if (between(x, lo, hi) || between(x, lower_of(lo), lower_of(hi)) ||
        between(x, upper_of(lo), upper_of(hi))) {
      return true;
    }
  }
  return false;
}

std::size_t class_end(std::u32string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && p[i] == U'^') ++i;
  if (i >= p.size()) return std::u32string_view::npos;
  return p.find(U']', i + 1);
}

bool class_matches(std::u32string_view p, std::size_t open, std::size_t close, char32_t c) {
  std::size_t i = open + 1;
  const bool negated = p[i] == U'^';
  if (negated) ++i;
  bool found = false;
  while (i < close) {
    const char32_t first = p[i];
    if (i + 2 < close && p[i + 1] == U'-') {
      found = found || in_range(c, first, p[i + 2]);
      i += 3;
    } else {
      found = found || same_char(c, first);
      ++i;
    }
  }
  return found != negated;
}

bool element_matches(std::u32string_view p, std::size_t& pi, char32_t c) {
  if (p[pi] == U'?') {
    ++pi;
    return true;
  }
  if (p[pi] == U'[') {
    const std::size_t close = class_end(p, pi);
    if (close != std::u32string_view::npos) {
      const bool hit = class_matches(p, pi, close, c);
      pi = close + 1;
      return hit;
    }
  }
  return same_char(c, p[pi++]);
}

bool backtracking_match(std::u32string_view p, std::u32string_view t) {
  std::size_t pi = 0;
  std::size_t ti = 0;
  std::size_t star_p = std::u32string_view::npos;
  std::size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star_p = ++pi;
      star_t = ti;
      continue;
    }
    std::size_t next = pi;
    if (pi < p.size() && element_matches(p, next, t[ti])) {
      pi = next;
      ++ti;
      continue;
    }
    if (star_p == std::u32string_view::npos) return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// ---- random patterns and texts ----

// Letters of both cases, some whose lower- and upper-case forms are not each
// other's (the Kelvin sign, the capital sharp s, the final sigma), the
// metacharacters, and the characters a class is made of.
constexpr std::u32string_view kLetters = U"aAbBkK\u212A\u00df\u1e9e\u03c3\u03c2\u03a3\u00e9\u00c9z";
constexpr std::u32string_view kPatternOnly = U"*?[]^-";

class Random {
 public:
  explicit Random(unsigned seed) : engine_(seed) {}
  std::size_t below(std::size_t n) { return engine_() % n; }
  char32_t letter() { return kLetters[below(kLetters.size())]; }
  char32_t pattern_char() {
    return below(3) == 0 ? kPatternOnly[below(kPatternOnly.size())] : letter();
  }
  // Characters at random, and now and then a well-formed class of single
  // letters and ranges.
  std::u32string pattern(std::size_t length) {
    std::u32string out;
    while (out.size() < length) {
      if (below(6) != 0) {
        out += pattern_char();
        continue;
      }
      out += below(3) == 0 ? U"[^" : U"[";
      for (std::size_t m = 1 + below(3); m > 0; --m) {
        out += letter();
        if (below(2) == 0) out += {U'-', letter()};
      }
      out += U']';
    }
    return out;
  }
  std::u32string text(std::size_t length) {
    std::u32string out;
    for (std::size_t i = 0; i < length; ++i) out += below(8) == 0 ? pattern_char() : letter();
    return out;
  }
  // A text the pattern should match: each star some letters, each other
  // element a character it takes or, now and then, a letter at random.
  std::u32string text_for(std::u32string_view p) {
    std::u32string out;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == U'*') {
        out += text(below(4));
      } else if (p[i] == U'[' && class_end(p, i) != std::u32string_view::npos) {
        const std::size_t close = class_end(p, i);
        out += p[p[i + 1] == U'^' ? i + 2 : i + 1];  // its first member
        i = close;
      } else {
        out += p[i] == U'?' || below(10) == 0 ? letter() : p[i];
      }
    }
    return out;
  }

 private:
  std::mt19937 engine_;
};

std::string shown(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

// Both ways of reading the text: as scalar values, and as UTF-8.
void expect_same(const GlobPattern& compiled, std::u32string_view p, std::u32string_view t) {
  const bool want = backtracking_match(p, t);
  ASSERT_EQ(compiled.matches(t), want) << "pattern " << shown(p) << " text " << shown(t);
  ASSERT_EQ(compiled.matches_utf8(shown(t)), want)
      << "pattern " << shown(p) << " UTF-8 text " << shown(t);
}

TEST(GlobPattern, MatchesAsBacktrackingToTheLastStarDoes) {
  Random random(124);
  for (int round = 0; round < 6000; ++round) {
    const std::u32string p = random.pattern(random.below(10));
    const GlobPattern compiled(p);
    for (int k = 0; k < 12; ++k) {
      const std::u32string t = k % 2 == 0 ? random.text(random.below(12)) : random.text_for(p);
      expect_same(compiled, p, t);
    }
  }
}

// Patterns past 64 elements, whose states take several words, down to the
// length of a search's longest pattern and past it.
TEST(GlobPattern, LongPatternsMatchAsBacktrackingDoes) {
  Random random(1024);
  for (const std::size_t length : {60u, 64u, 65u, 127u, 128u, 129u, 300u, 1024u, 1500u}) {
    for (std::size_t round = 0; round < std::max<std::size_t>(2, 4000 / length); ++round) {
      const std::u32string p = random.pattern(length);
      const GlobPattern compiled(p);
      for (int k = 0; k < 6; ++k) expect_same(compiled, p, random.text_for(p));
      expect_same(compiled, p, random.text(length));
    }
  }
  // Every element matched but the last; and a run of stars with the
  // elements between them each a character apart.
  std::u32string many(200, U'a');
  expect_same(GlobPattern(many + U"b"), many + U"b", many + U"a");
  expect_same(GlobPattern(many + U"b"), many + U"b", many + U"B");
  std::u32string stars;
  for (int i = 0; i < 100; ++i) stars += U"*a";
  expect_same(GlobPattern(stars), stars, std::u32string(99, U'a'));
  expect_same(GlobPattern(stars), stars, std::u32string(100, U'a'));
  expect_same(GlobPattern(stars + U"*"), stars + U"*", std::u32string(300, U'A'));
}

// Patterns made mostly of "[", "]" and "^": classes that close, that close
// on a later "[" or first member "]", and runs of "[" that nothing closes,
// whose ends the pattern finds in one pass.
TEST(GlobPattern, PatternsOfManyBracketsMatchAsBacktrackingDoes) {
  Random random(4096);
  constexpr std::u32string_view kBrackets = U"[[[]]^-a";
  for (int round = 0; round < 3000; ++round) {
    std::u32string p;
    for (std::size_t n = random.below(16); n > 0; --n)
      p += kBrackets[random.below(kBrackets.size())];
    const GlobPattern compiled(p);
    for (int k = 0; k < 4; ++k) {
      std::u32string t;
      for (std::size_t n = random.below(6); n > 0; --n)
        t += kBrackets[random.below(kBrackets.size())];
      expect_same(compiled, p, t);
    }
    expect_same(compiled, p, p);
  }
  const std::u32string open(1500, U'[');
  expect_same(GlobPattern(open), open, open);
  expect_same(GlobPattern(open + U"]"), open + U"]", U"[");
  expect_same(GlobPattern(open + U"a]" + open), open + U"a]" + open, U"a" + open);
}

// The fuzz target's seeds, and what the old matcher took pattern x text
// steps for: a star, then many elements that all match until the last.
TEST(GlobPattern, SeedsAndAStarBeforeALongTail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\u00e9*", "CAF\u00c9 cr\u00e8me"},
      {"[]a]x*", "]xyz"},
      {"[", "["},
      {"[^a]", "A"},
      {"[a-c]*", "Banana"},
      {"a*b*c?", "aXbYbZcc"},
      {"*" + std::string(1022, 'a') + "b", std::string(3000, 'a')},
      {"*" + std::string(1022, 'a') + "b", std::string(3000, 'a') + "b"},
      {"*a?[a-c]" + std::string(500, '?') + "*b", std::string(3000, 'a')},
  };
  for (const auto& [pattern, text] : cases) {
    const std::u32string p = code_points(pattern);
    expect_same(GlobPattern(p), p, code_points(text));
  }
  EXPECT_TRUE(glob_match(code_points("*" + std::string(1022, 'a') + "b"),
                         code_points(std::string(3000, 'a') + "b")));
}

// Read as UTF-8, a text with a byte that is not UTF-8 matches nothing,
// wherever the byte is: before the match fails, or after a closing star
// would take the rest.
TEST(GlobPattern, TextThatIsNotUtf8MatchesNothing) {
  for (const std::string pattern : {"*", "a*", "*b", "a?*", "[a-c]*", "x*"}) {
    const GlobPattern compiled(code_points(pattern));
    for (const std::string text : {"\xff", "a\xff", "ab\xff",
                                   "\xff"
                                   "b",
                                   "a\xe2\x82", "ab\xc0\x80"}) {
      EXPECT_FALSE(compiled.matches_utf8(text)) << pattern << " on " << text;
    }
    EXPECT_EQ(compiled.matches_utf8("ab"), pattern != "x*") << pattern;
  }
}

}  // namespace qm::search_exec::glob_pattern_test
