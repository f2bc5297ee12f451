// A glob pattern read once and matched against any number of texts, each in
// one pass over the text: the pattern is a row of one-character elements
// ("?", a class, a character) with stars between them, and the matcher
// keeps, as a set of bits, every count of leading elements the text read so
// far can have matched. Each character of the text costs the same whatever
// came before it: a few words of bits for a pattern of up to 64 elements
// each, one more for every 64 elements past that.
//
// The matching rules are those of search_exec::glob_match (search_exec.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::search_exec {

class GlobPattern {
 public:
  // Both must be Unicode scalar values.
  explicit GlobPattern(std::u32string_view pattern);

  bool matches(std::u32string_view text) const;
  // The same for UTF-8 text, decoded as it is read: false for text that is
  // not valid UTF-8.
  bool matches_utf8(std::string_view text) const;

 private:
  using Word = std::uint64_t;
  class Run;

  // A set of states, `words_` words from `at` in `masks_`.
  const Word* mask(std::size_t at) const { return masks_.data() + at; }
  Word* mask(std::size_t at) { return masks_.data() + at; }
  std::size_t new_mask();
  void set(std::size_t at, std::size_t state) { mask(at)[state / 64] |= Word{1} << (state % 64); }

  void read(std::u32string_view pattern);
  void add_class(std::u32string_view pattern, std::size_t open, std::size_t close,
                 std::size_t state);
  void build_ranges();
  void build_ascii();
  // The states a step on `c` may enter, into `out`.
  void step_mask(char32_t c, Word* out) const;
  // Adds the states whose class has a range holding `c`.
  void add_ranges_at(char32_t c, Word* out) const;

  // A range of characters `first` to `last` a class element takes (entering
  // `state`), in one of the forms it is compared in.
  struct Range {
    char32_t first, last;
    std::size_t state;
  };

  std::size_t states_ = 1;  // the counts of elements matched: 0 to the elements
  std::size_t words_ = 1;
  std::vector<Word> masks_;
  std::size_t any_ = 0;      // "?"
  std::size_t negated_ = 0;  // the negated classes
  std::size_t loops_ = 0;    // the states with a star: they take any character and stay
  // Literal characters and single class members, by their lower-case form.
  std::unordered_map<char32_t, std::size_t> by_lower_;
  std::vector<Range> ranges_;
  // The class ranges cut into runs of characters that the same ranges hold:
  // run k starts at run_starts_[k] and holds the states of mask run_masks_[k].
  std::vector<char32_t> run_starts_;
  std::vector<std::size_t> run_masks_;
  std::size_t ascii_ = 0;  // 128 masks: the step of each ASCII character
};

}  // namespace qm::search_exec
