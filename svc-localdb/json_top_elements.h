// The elements of the array or object at the top of a JSON text, one at a
// time, each as the text it is written with, so that a reader can parse and
// keep one element at a time rather than a tree of the whole document.
//
// TopElements checks what lies between the elements: the opening bracket,
// the commas (no trailing one), a member's key and colon, the closing bracket
// and nothing but JSON white space (space, tab, line feed, carriage return)
// after it. It does not check the elements: an element's text runs from its
// first byte up to the comma or closing bracket that ends it outside any
// string and any bracket opened within it, or to the end of the text. A text
// is strict JSON exactly when the walk ends without a fault and every
// element's text (and key) is one JSON value with white space around it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::ingest {

// Where the long arrays and objects of a text end, found in one walk of it:
// a walk of the elements of one nested in it (TopElements) steps over a
// long one, its end known, rather than read it once more at each level.
// The brackets are matched as TopElements matches them: outside strings,
// a closing bracket of either kind closing the one opened last.
class LongSpans {
 public:
  // The spans of `text`, from an opening bracket to its closing one, longer
  // than `min_bytes`. None when its brackets nest deeper than `max_depth`:
  // then it is not JSON nested at most `max_depth` deep.
  static std::optional<LongSpans> find(std::string_view text, int max_depth, std::size_t min_bytes);

  // Whether every bracket the walk found open was closed by the end of the
  // text. One still open there (a text cut short) makes it no JSON value,
  // which its reader can refuse at once rather than walk each open level
  // to the end in turn.
  bool closed() const { return closed_; }

 private:
  friend class TopElements;
  // Each span's opening and closing bracket, by its opening.
  std::vector<std::pair<const char*, const char*>> spans_;
  bool closed_ = true;
};

struct TopElement {
  std::string_view key;    // an object member's key with its quotes; empty in an array
  std::string_view value;  // the value's text, with any white space after it
};

class TopElements {
 public:
  // `text` holds, after JSON white space, '[' or '{'. `long_spans`, when
  // given, are those of a text `text` lies within.
  explicit TopElements(std::string_view text, const LongSpans* long_spans = nullptr);

  bool is_object() const { return close_ == '}'; }

  // The next element; none at the end of the walk or at a fault.
  std::optional<TopElement> next();
  // Whether the walk stopped at a fault (between elements, or at the end of
  // the text before the closing bracket).
  bool faulted() const { return faulted_; }

 private:
  bool at_end() const { return i_ >= text_.size(); }
  void skip_white_space();
  std::optional<TopElement> element();
  std::optional<TopElement> finish();
  std::optional<TopElement> fail();
  // One past the closing quote of the string opening at `at`, or the end.
  std::size_t string_end(std::size_t at) const;
  // Where the value starting at `at` ends: see the file comment.
  std::size_t value_end(std::size_t at);
  // The closing bracket of the long span opening at `at`, if one does.
  std::optional<std::size_t> long_span_close(std::size_t at);

  std::string_view text_;
  const LongSpans* long_spans_;
  std::size_t next_long_ = 0;  // the first of long_spans_ opening at or past i_
  std::size_t i_ = 0;
  char close_ = ']';
  bool first_ = true;
  bool done_ = false;
  bool faulted_ = false;
};

}  // namespace qm::ingest
