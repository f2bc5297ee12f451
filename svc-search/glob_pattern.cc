#include "svc-search/glob_pattern.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/text.h"

namespace qm::search_exec {
namespace glob_pattern_detail {

char32_t lower_of(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}
char32_t upper_of(char32_t c) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

// Where each class of a pattern ends, asked for in the order the pattern is
// read: every "]" is looked for once, so a pattern of many "[" that nothing
// closes costs one pass, not one pass for each "[".
class ClassEnds {
 public:
  explicit ClassEnds(std::u32string_view p) : p_(p) {}

  // Where the class opened at `open` ends (the index of its "]"), or npos
  // when nothing closes it. The first member is taken before any "]" is
  // looked for.
  std::size_t at(std::size_t open) {
    std::size_t i = open + 1;
    if (i < p_.size() && p_[i] == U'^') ++i;
    if (i >= p_.size()) return std::u32string_view::npos;
    return next_close(i + 1);  // past the first member, which may be "]"
  }

 private:
  // The first "]" at or after `from`. The last answer holds for any `from`
  // between the place it was looked for from and itself, as no "]" stands
  // there; npos holds for every later place.
  std::size_t next_close(std::size_t from) {
    if (from < searched_from_ || from > found_) {
      searched_from_ = from;
      found_ = p_.find(U']', from);
    }
    return found_;
  }

  std::u32string_view p_;
  std::size_t searched_from_ = std::u32string_view::npos;
  std::size_t found_ = 0;
};

}  // namespace glob_pattern_detail

GlobPattern::GlobPattern(std::u32string_view pattern) {
  // The states first: one for each element, so that the masks' size is known.
  glob_pattern_detail::ClassEnds class_ends(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == U'*') continue;
    ++states_;
    if (pattern[i] == U'[') {
      const std::size_t close = class_ends.at(i);
      if (close != std::u32string_view::npos) i = close;
    }
  }
  words_ = (states_ + 63) / 64;
  any_ = new_mask();
  negated_ = new_mask();
  loops_ = new_mask();
  read(pattern);
  build_ranges();
  build_ascii();
}

std::size_t GlobPattern::new_mask() {
  const std::size_t at = masks_.size();
  masks_.resize(at + words_, 0);
  return at;
}

// The elements in order, each entering the state after the one before it; a
// star makes the state it stands at take any character and stay.
void GlobPattern::read(std::u32string_view p) {
  using glob_pattern_detail::lower_of;
  glob_pattern_detail::ClassEnds class_ends(p);
  std::size_t state = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'*') {
      set(loops_, state);
      continue;
    }
    ++state;
    if (c == U'?') {
      set(any_, state);
      continue;
    }
    if (c == U'[') {
      const std::size_t close = class_ends.at(i);
      if (close != std::u32string_view::npos) {
        add_class(p, i, close, state);
        i = close;
        continue;
      }
    }
    auto [it, added] = by_lower_.try_emplace(lower_of(c), 0);
    if (added) it->second = new_mask();
    set(it->second, state);
  }
}

// A class: each single member by its lower-case form, as a character is;
// each range in the three forms it is compared in (as written, lower case,
// upper case). Whether the class is negated is kept apart: a character the
// members take is then one it refuses.
void GlobPattern::add_class(std::u32string_view p, std::size_t open, std::size_t close,
                            std::size_t state) {
  using glob_pattern_detail::lower_of;
  using glob_pattern_detail::upper_of;
  std::size_t i = open + 1;
  if (p[i] == U'^') {
    set(negated_, state);
    ++i;
  }
  while (i < close) {
    const char32_t first = p[i];
    // A member, "-" and a character that is not the closing "]": a range.
    if (i + 2 < close && p[i + 1] == U'-') {
      const char32_t last = p[i + 2];
      for (const auto& [lo, hi] :
           {std::pair{first, last}, std::pair{lower_of(first), lower_of(last)},
            std::pair{upper_of(first), upper_of(last)}}) {
        if (lo <= hi) ranges_.push_back({lo, hi, state});
      }
      i += 3;
    } else {
      auto [it, added] = by_lower_.try_emplace(lower_of(first), 0);
      if (added) it->second = new_mask();
      set(it->second, state);
      ++i;
    }
  }
}

// Cuts the characters at every range's first character and after its last:
// between two cuts the same ranges hold every character, so one mask serves
// them all, found by a binary search.
void GlobPattern::build_ranges() {
  if (ranges_.empty()) return;
  std::vector<std::pair<char32_t, std::ptrdiff_t>> cuts;  // character, +1 opens / -1 closes
  for (std::size_t r = 0; r < ranges_.size(); ++r) {
    const auto k = static_cast<std::ptrdiff_t>(r);
    cuts.emplace_back(ranges_[r].first, k + 1);
    cuts.emplace_back(ranges_[r].last + 1, -(k + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  // How many open ranges enter each state.
  std::vector<std::size_t> open(states_, 0);
  for (std::size_t c = 0; c < cuts.size();) {
    const char32_t at = cuts[c].first;
    for (; c < cuts.size() && cuts[c].first == at; ++c) {
      const Range& range = ranges_[static_cast<std::size_t>(std::abs(cuts[c].second)) - 1];
      if (cuts[c].second > 0) {
        ++open[range.state];
      } else {
        --open[range.state];
      }
    }
    const std::size_t run = new_mask();
    for (std::size_t s = 0; s < states_; ++s) {
      if (open[s] > 0) set(run, s);
    }
    run_starts_.push_back(at);
    run_masks_.push_back(run);
  }
}

void GlobPattern::build_ascii() {
  ascii_ = masks_.size();
  masks_.resize(ascii_ + 128 * words_, 0);
  for (char32_t c = 0; c < 128; ++c) step_mask(c, mask(ascii_ + c * words_));
}

void GlobPattern::add_ranges_at(char32_t c, Word* out) const {
  const auto after = std::upper_bound(run_starts_.begin(), run_starts_.end(), c);
  if (after == run_starts_.begin()) return;
  const Word* run = mask(run_masks_[static_cast<std::size_t>(after - run_starts_.begin()) - 1]);
  for (std::size_t w = 0; w < words_; ++w) out[w] |= run[w];
}

// A character enters the state of an element it matches: "?"; a character
// or a class member of the same lower-case form; a class range holding the
// character, its lower-case or its upper-case form; a negated class that
// none of these members takes.
void GlobPattern::step_mask(char32_t c, Word* out) const {
  using glob_pattern_detail::lower_of;
  using glob_pattern_detail::upper_of;
  std::fill(out, out + words_, Word{0});
  const char32_t lower = lower_of(c);
  if (const auto it = by_lower_.find(lower); it != by_lower_.end()) {
    std::copy(mask(it->second), mask(it->second) + words_, out);
  }
  if (!ranges_.empty()) {
    add_ranges_at(c, out);
    add_ranges_at(lower, out);
    add_ranges_at(upper_of(c), out);
  }
  const Word* any = mask(any_);
  const Word* negated = mask(negated_);
  for (std::size_t w = 0; w < words_; ++w) out[w] = (out[w] ^ negated[w]) | any[w];
}

// The states one text has reached, a character at a time.
class GlobPattern::Run {
 public:
  enum class Step { going, failed, matched };

  explicit Run(const GlobPattern& pattern)
      : pattern_(pattern),
        words_(pattern.words_),
        last_(pattern.states_ - 1),
        last_bit_(Word{1} << (last_ % 64)),
        loops_(pattern.mask(pattern.loops_)),
        ends_with_star_((loops_[last_ / 64] & last_bit_) != 0) {
    if (2 * words_ > small_.size()) large_.resize(2 * words_, 0);
    current_ = large_.empty() ? small_.data() : large_.data();
    step_ = current_ + words_;
    current_[0] = 1;  // nothing matched yet
  }

  Step step(char32_t c) {
    const Word* enter = step_;
    if (c < 128) {
      enter = pattern_.mask(pattern_.ascii_ + c * words_);
    } else {
      pattern_.step_mask(c, step_);
    }
    // Each state moves one element on where the character matches that
    // element, and stays where a star takes the character.
    Word carry = 0;
    Word live = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const Word now = current_[w];
      current_[w] = (((now << 1) | carry) & enter[w]) | (now & loops_[w]);
      carry = now >> 63;
      live |= current_[w];
    }
    if (live == 0) return Step::failed;
    // The whole pattern matched, and its closing star takes the rest.
    if (ends_with_star_ && matched()) return Step::matched;
    return Step::going;
  }

  bool matched() const { return (current_[last_ / 64] & last_bit_) != 0; }

 private:
  const GlobPattern& pattern_;
  std::size_t words_;
  std::size_t last_;
  Word last_bit_;
  const Word* loops_;
  bool ends_with_star_;
  // The states reached and a character's step, on the stack for a pattern
  // within the length a search allows (1,024 characters).
  std::array<Word, 40> small_{};
  std::vector<Word> large_;
  Word* current_;
  Word* step_;
};

bool GlobPattern::matches(std::u32string_view text) const {
  Run run(*this);
  for (const char32_t c : text) {
    switch (run.step(c)) {
      case Run::Step::failed:
        return false;
      case Run::Step::matched:
        return true;
      case Run::Step::going:
        break;
    }
  }
  return run.matched();
}

bool GlobPattern::matches_utf8(std::string_view text) const {
  Run run(*this);
  for (std::size_t at = 0; at < text.size();) {
    // ASCII, the common case, without the decoder.
    const auto byte = static_cast<unsigned char>(text[at]);
    std::optional<char32_t> c = byte;
    if (byte < 0x80) {
      ++at;
    } else {
      c = next_code_point(text, at);
    }
    if (!c) return false;
    switch (run.step(*c)) {
      case Run::Step::failed:
        return false;
      case Run::Step::matched:
        return is_valid_utf8(text.substr(at));
      case Run::Step::going:
        break;
    }
  }
  return run.matched();
}

}  // namespace qm::search_exec
