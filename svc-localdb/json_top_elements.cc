#include "svc-localdb/json_top_elements.h"

#include <algorithm>

namespace qm::ingest {
namespace json_top_elements_detail {

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One past the closing quote of the string opening at `at`, or the end.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t k = at + 1; k < text.size(); ++k) {
    if (text[k] == '\\') {
      ++k;  // the escaped byte is never the string's end
    } else if (text[k] == '"') {
      return k + 1;
    }
  }
  return text.size();
}

}  // namespace json_top_elements_detail

std::optional<LongSpans> LongSpans::find(std::string_view text, int max_depth,
                                         std::size_t min_bytes) {
  using namespace json_top_elements_detail;
  LongSpans found;
  std::vector<std::size_t> open;  // the brackets not yet closed, the last innermost
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '"') {
      k = string_end(text, k) - 1;
    } else if (c == '[' || c == '{') {
      if (open.size() >= static_cast<std::size_t>(std::max(max_depth, 0))) return std::nullopt;
      open.push_back(k);
    } else if ((c == ']' || c == '}') && !open.empty()) {
      if (k - open.back() > min_bytes) found.spans_.emplace_back(&text[open.back()], &text[k]);
      open.pop_back();
    }
  }
  found.closed_ = open.empty();
  std::ranges::sort(found.spans_);
  return found;
}

TopElements::TopElements(std::string_view text, const LongSpans* long_spans)
    : text_(text), long_spans_(long_spans) {
  if (long_spans_ != nullptr) {
    const auto& spans = long_spans_->spans_;
    const auto first = std::ranges::lower_bound(spans, text_.data(), {},
                                                &std::pair<const char*, const char*>::first);
    next_long_ = static_cast<std::size_t>(first - spans.begin());
  }
  skip_white_space();
  if (!at_end() && text_[i_] == '{') close_ = '}';
  ++i_;  // the opening bracket
}

void TopElements::skip_white_space() {
  using namespace json_top_elements_detail;
  while (!at_end() && is_json_white_space(text_[i_])) ++i_;
}

std::optional<TopElement> TopElements::next() {
  if (done_) return std::nullopt;
  if (!first_) {
    // At the comma or closing bracket that ended the last element.
    if (at_end()) return fail();
    if (text_[i_] == close_) {
      ++i_;
      return finish();
    }
    ++i_;  // the comma
    skip_white_space();
    if (at_end() || text_[i_] == close_) return fail();  // a trailing comma
    return element();
  }
  first_ = false;
  skip_white_space();
  if (at_end()) return fail();
  if (text_[i_] == close_) {
    ++i_;
    return finish();
  }
  return element();
}

std::optional<TopElement> TopElements::element() {
  TopElement out;
  if (is_object()) {
    if (text_[i_] != '"') return fail();
    const std::size_t key_start = i_;
    i_ = string_end(i_);
    out.key = text_.substr(key_start, i_ - key_start);
    skip_white_space();
    if (at_end() || text_[i_] != ':') return fail();
    ++i_;
  }
  const std::size_t value_start = i_;
  i_ = value_end(i_);
  out.value = text_.substr(value_start, i_ - value_start);
  return out;
}

std::optional<TopElement> TopElements::finish() {
  skip_white_space();
  done_ = true;
  faulted_ = !at_end();
  return std::nullopt;
}

std::optional<TopElement> TopElements::fail() {
  done_ = true;
  faulted_ = true;
  return std::nullopt;
}

std::size_t TopElements::string_end(std::size_t at) const {
  return json_top_elements_detail::string_end(text_, at);
}

std::optional<std::size_t> TopElements::long_span_close(std::size_t at) {
  if (long_spans_ == nullptr) return std::nullopt;
  const auto& spans = long_spans_->spans_;
  const char* here = text_.data() + at;
  while (next_long_ < spans.size() && spans[next_long_].first < here) ++next_long_;
  if (next_long_ == spans.size() || spans[next_long_].first != here) return std::nullopt;
  const char* close = spans[next_long_].second;
  // Past the spans nested in this one.
  const auto after =
      std::ranges::upper_bound(spans, close, {}, &std::pair<const char*, const char*>::first);
  next_long_ = static_cast<std::size_t>(after - spans.begin());
  return static_cast<std::size_t>(close - text_.data());
}

std::size_t TopElements::value_end(std::size_t at) {
  std::size_t depth = 0;
  std::size_t k = at;
  while (k < text_.size()) {
    const char c = text_[k];
    if (c == '"') {
      k = string_end(k);
      continue;
    }
    if (c == '[' || c == '{') {
      // A long span is stepped over whole: its brackets leave the depth as
      // it was.
      if (const auto close = long_span_close(k)) {
        k = *close + 1;
        continue;
      }
      ++depth;
    } else if (c == ']' || c == '}') {
      // A closing bracket of another kind at the top stays in the value,
      // which then is not JSON.
      if (depth > 0) {
        --depth;
      } else if (c == close_) {
        return k;
      }
    } else if (c == ',' && depth == 0) {
      return k;
    }
    ++k;
  }
  return text_.size();
}

}  // namespace qm::ingest
