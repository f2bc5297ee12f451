#include "svc-localdb/json_top_elements.h"

namespace qm::ingest {
namespace json_top_elements_detail {

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace json_top_elements_detail

TopElements::TopElements(std::string_view text) : text_(text) {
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
  for (std::size_t k = at + 1; k < text_.size(); ++k) {
    if (text_[k] == '\\') {
      ++k;  // the escaped byte is never the string's end
    } else if (text_[k] == '"') {
      return k + 1;
    }
  }
  return text_.size();
}

std::size_t TopElements::value_end(std::size_t at) const {
  std::size_t depth = 0;
  std::size_t k = at;
  while (k < text_.size()) {
    const char c = text_[k];
    if (c == '"') {
      k = string_end(k);
      continue;
    }
    if (c == '[' || c == '{') {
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
