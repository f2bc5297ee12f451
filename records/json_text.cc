#include "records/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/hex.h"
#include "platform/text.h"

namespace qm::records {

std::string TextError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

TextError error_at(std::string_view text, std::string message, std::size_t offset) {
  if (offset == kNoPosition) return TextError{std::move(message)};
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const auto line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return TextError{std::move(message), line, offset - line_start};
}

namespace json_text_detail {

// The ASCII bytes a string holds as they stand: all but the control
// characters, the quote and the backslash.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Recursive descent over the text. Each nesting level costs one frame, and
// the depth is bounded by the options, so the stack stays small.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : s_(text), max_depth_(options.max_depth), strings_on_heap_(options.strings_on_heap) {}

  // Reads the whole text into `root`; on a fault, `root` keeps what was read
  // before it and the fault is in error() and error_offset().
  bool run(JsonNode& root) {
    if (!value(root, max_depth_)) return false;
    skip_white_space();
    if (i_ < s_.size()) return fail_at_char("trailing characters");
    return true;
  }
  TextError take_error() { return std::move(*error_); }
  std::size_t error_offset() const { return error_offset_; }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_white_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  // A fault at the byte about to be read (or at the end of the text).
  bool fail_at_char(const char* message) {
    return fail_at_offset(message, std::min(s_.size(), i_ + 1));
  }
  // A fault found after the bytes read so far.
  bool fail_here(const char* message) { return fail_at_offset(message, i_); }
  bool fail_at_offset(const char* message, std::size_t offset) {
    error_ = error_at(s_, message, offset);
    error_offset_ = offset;
    return false;
  }

  bool value(JsonNode& out, int depth_left) {
    skip_white_space();
    if (at_end()) return fail_at_char("EOF while parsing a value");
    const std::size_t begin = i_;
    bool ok = false;
    switch (peek()) {
      case 'n':
        ok = literal("null");
        out = JsonNode();
        break;
      case 't':
        ok = literal("true");
        out = JsonNode::boolean(true);
        break;
      case 'f':
        ok = literal("false");
        out = JsonNode::boolean(false);
        break;
      case '"': {
        std::string text;
        ok = string(text);
        out = JsonNode::string(std::move(text));
        break;
      }
      case '[':
      case '{':
        if (depth_left == 0) return fail_at_char("recursion limit exceeded");
        ok = peek() == '[' ? array(out, depth_left - 1) : object(out, depth_left - 1);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          ok = number(out);
        } else {
          return fail_at_char("expected value");
        }
    }
    if (ok) {
      out.set_span(begin, i_);
    } else if (out.is_container()) {
      out.set_span(begin, kNoPosition);  // read up to the fault: incomplete
    } else {
      out = JsonNode();  // a scalar that failed holds nothing, not even a position
    }
    return ok;
  }

  bool literal(std::string_view word) {
    ++i_;  // the first letter chose the word
    for (const char expected : word.substr(1)) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (s_[i_++] != expected) return fail_here("expected ident");
    }
    return true;
  }

  bool digits() {
    const std::size_t start = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }

  bool number(JsonNode& out) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return fail_here("EOF while parsing a value");
    const char first = s_[i_++];
    if (first == '0') {
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail_at_char("invalid number");
    } else if (first >= '1' && first <= '9') {
      digits();
    } else {
      return fail_here("invalid number");
    }
    const std::size_t integer_end = i_;
    bool whole = true;
    if (!at_end() && peek() == '.') {
      whole = false;
      ++i_;
      if (!digits()) return fail_at_char(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      whole = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') {
        ++i_;
        return fail_here("invalid number");
      }
      digits();
    }
    if (whole) {
      // Integers stay integers while they fit: 0 up to 2^64-1, and -1 down to
      // -2^63. "-0" is written without fraction or exponent, so it is the
      // integer 0; anything larger reads as a float.
      std::uint64_t magnitude = 0;
      const char* first_digit = s_.data() + (negative ? start + 1 : start);
      const auto [ptr, ec] = std::from_chars(first_digit, s_.data() + integer_end, magnitude);
      if (ec == std::errc() && (!negative || magnitude == 0)) {
        out = JsonNode::unsigned_integer(magnitude);
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (ec == std::errc() && magnitude <= kMinMagnitude) {
        out = JsonNode::negative_integer(magnitude == kMinMagnitude
                                             ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude));
        return true;
      }
    }
    return floating(out, s_.substr(start, i_ - start));
  }

  bool floating(JsonNode& out, std::string_view token) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(token) > 0) return fail_here("number out of range");
      value = token.front() == '-' ? -0.0 : 0.0;  // too small: zero, as serde_json reads it
    }
    out = JsonNode::floating(value);
    return true;
  }

  // Roughly the power of ten of a number token: positive for the values that
  // overflow a double, negative for those that underflow it.
  static long long decimal_magnitude(std::string_view token) {
    long long magnitude = 0;
    std::size_t k = token.front() == '-' ? 1 : 0;
    bool seen_nonzero = false, after_point = false;
    for (; k < token.size() && token[k] != 'e' && token[k] != 'E'; ++k) {
      if (token[k] == '.') {
        after_point = true;
      } else if (!seen_nonzero && token[k] == '0') {
        if (after_point) --magnitude;
      } else if (!seen_nonzero) {
        seen_nonzero = true;
        if (!after_point) ++magnitude;
      } else if (!after_point) {
        ++magnitude;
      }
    }
    if (k < token.size()) {
      long long exponent = 0;
      std::string_view digits = token.substr(k + 1);
      const bool minus = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
        digits.remove_prefix(1);
      for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
      magnitude += minus ? -exponent : exponent;
    }
    return magnitude;
  }

  std::optional<char32_t> hex_escape() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      fail_here("EOF while parsing a string");
      return std::nullopt;
    }
    char32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_digit_value(s_[i_++]);
      if (digit < 0) {
        fail_here("invalid escape");
        return std::nullopt;
      }
      n = n << 4 | static_cast<char32_t>(digit);
    }
    return n;
  }

  // The bytes from here to the first quote that no backslash escapes (or to
  // the end). The quote is searched for once, and again only past a quote
  // that turned out escaped; the backslashes before it are found one after
  // the other, each skipping the byte it escapes. So every byte is looked at
  // at most once by each search, however many escapes the string holds.
  std::size_t escaped_length() const {
    const char* const base = s_.data();
    const std::size_t size = s_.size();
    // The first `c` in [from, to), or `to`.
    const auto find = [base](char c, std::size_t from, std::size_t to) {
      const void* hit = std::memchr(base + from, c, to - from);
      return hit == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    };
    std::size_t quote = find('"', i_, size);
    std::size_t pos = i_;
    while (true) {
      const std::size_t slash = find('\\', pos, quote);
      if (slash == quote) return quote - i_;
      pos = slash + 2;    // past the byte the backslash escapes
      if (pos > quote) {  // that byte was the quote
        if (pos >= size) return size - i_;
        quote = find('"', pos, size);
      }
    }
  }

  // After "\u": one escaped character, a surrogate pair taking two escapes.
  bool unicode_escape(std::string& out) {
    const auto first = hex_escape();
    if (!first) return false;
    if (*first >= 0xDC00 && *first <= 0xDFFF)
      return fail_here("lone leading surrogate in hex escape");
    if (*first < 0xD800 || *first > 0xDBFF) {
      append_utf8(out, *first);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail_here("EOF while parsing a string");
      if (s_[i_++] != expected) return fail_here("unexpected end of hex escape");
    }
    const auto second = hex_escape();
    if (!second) return false;
    if (*second < 0xDC00 || *second > 0xDFFF)
      return fail_here("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((*first - 0xD800) << 10 | (*second - 0xDC00)));
    return true;
  }

  bool string(std::string& out) {
    ++i_;  // opening quote
    // The text up to the closing quote bounds what it reads to (an escape
    // never reads to more bytes than it is written with), so the string is
    // reserved once: reading grows no buffer, and so leaves no stale copy of
    // a secret it held in memory released on the way. A buffer larger than
    // the string object itself is never the one inside it.
    const std::size_t length = escaped_length();
    out.reserve(strings_on_heap_ ? std::max(length, sizeof(std::string)) : length);
    while (true) {
      // A run of bytes taken as they stand (printable ASCII and well-formed
      // UTF-8) is appended whole: most strings are one run.
      const std::size_t run = i_;
      const bool well_formed = skip_plain();
      out.append(s_.data() + run, i_ - run);
      if (!well_formed) return fail_at_char("invalid unicode code point");
      if (at_end()) return fail_here("EOF while parsing a string");
      const auto byte = static_cast<unsigned char>(peek());
      if (byte == '"') {
        ++i_;
        return true;
      }
      if (byte != '\\') {
        ++i_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;
      if (at_end()) return fail_here("EOF while parsing a string");
      const char c = s_[i_++];
      switch (c) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default:
          return fail_here("invalid escape");
      }
    }
  }

  // Moves past the bytes a string holds as they stand, up to a quote, a
  // backslash, a control character or the end; answers false, stopped at
  // its first byte, on a sequence that is not well-formed UTF-8.
  bool skip_plain() {
    const char* const base = s_.data();
    const std::size_t size = s_.size();
    while (i_ < size) {
      const auto byte = static_cast<unsigned char>(base[i_]);
      if (kPlainAscii[byte]) {
        ++i_;
      } else if (byte < 0x80) {
        return true;  // a quote, a backslash or a control character
      } else {
        const std::size_t start = i_;
        if (!next_code_point(s_, i_)) {
          i_ = start;
          return false;
        }
      }
    }
    return true;
  }

  // On a fault `out` still holds the elements read before it (a failing
  // array or object included, as far as it got), so that a record reader can
  // tell whether a value it refuses comes first in the text.
  //
  // The elements are gathered in a buffer kept for the nesting level and
  // moved into a vector of the exact size at the end: one allocation for
  // each container rather than one for each doubling.
  bool array(JsonNode& out, int depth_left) {
    ++i_;  // [
    std::vector<JsonNode>& items = scratch(item_buffers_, max_depth_, depth_left);
    const bool ok = array_items(items, depth_left);
    out = JsonNode::array(take(items));
    return ok;
  }

  bool array_items(std::vector<JsonNode>& items, int depth_left) {
    skip_white_space();
    if (at_end()) return fail_at_char("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return true;
    }
    while (true) {
      if (!value(items.emplace_back(), depth_left)) {
        if (!items.back().is_container()) items.pop_back();  // nothing of it was read
        return false;
      }
      skip_white_space();
      if (at_end()) return fail_at_char("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return fail_at_char("expected `,` or `]`");
      ++i_;
      skip_white_space();
      if (!at_end() && peek() == ']') return fail_at_char("trailing comma");
    }
  }

  // Like array: on a fault `out` holds the entries read before it, and the
  // failing entry once its key has been read (its value null without a
  // position when nothing of it was read), as a reader looks at a key before
  // its value.
  bool object(JsonNode& out, int depth_left) {
    ++i_;  // {
    std::vector<JsonMember>& members = scratch(member_buffers_, max_depth_, depth_left);
    const bool ok = object_members(members, depth_left);
    out = JsonNode::object(take(members));
    return ok;
  }

  // The buffer of the nesting level whose elements have `depth_left` levels
  // left below them, empty.
  template <class T>
  static std::vector<T>& scratch(std::deque<std::vector<T>>& buffers, int max_depth,
                                 int depth_left) {
    const auto level = static_cast<std::size_t>(max_depth - depth_left);
    if (buffers.size() <= level) buffers.resize(level + 1);
    return buffers[level];
  }

  // The buffer's elements moved into a vector of their own; the buffer is
  // left empty, its room kept for the next container of its level.
  template <class T>
  static std::vector<T> take(std::vector<T>& buffer) {
    std::vector<T> out(std::make_move_iterator(buffer.begin()),
                       std::make_move_iterator(buffer.end()));
    buffer.clear();
    return out;
  }

  bool object_members(std::vector<JsonMember>& members, int depth_left) {
    skip_white_space();
    if (!at_end() && peek() == '}') {
      ++i_;
      return true;
    }
    while (true) {
      skip_white_space();
      if (at_end()) return fail_at_char("EOF while parsing an object");
      if (peek() != '"') return fail_at_char("key must be a string");
      std::string key;
      if (!string(key)) return false;
      // Read in its place: the values below it fill deeper levels' buffers.
      JsonMember& member = members.emplace_back(std::move(key), JsonNode(), i_);
      if (!member_value(member, depth_left)) return false;
      skip_white_space();
      if (at_end()) return fail_at_char("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return fail_at_char("expected `,` or `}`");
      ++i_;
      skip_white_space();
      if (at_end()) return fail_at_char("EOF while parsing a value");
      if (peek() == '}') return fail_at_char("trailing comma");
    }
  }

  bool member_value(JsonMember& member, int depth_left) {
    skip_white_space();
    if (at_end()) return fail_at_char("EOF while parsing an object");
    if (peek() != ':') return fail_at_char("expected `:`");
    ++i_;
    return value(member.value, depth_left);
  }

  std::string_view s_;
  int max_depth_;
  bool strings_on_heap_;
  // One buffer of each kind for each nesting level (array, object); a deque,
  // so that a deeper level added never moves the buffer a shallower one is
  // filling.
  std::deque<std::vector<JsonNode>> item_buffers_;
  std::deque<std::vector<JsonMember>> member_buffers_;
  std::size_t i_ = 0;
  std::optional<TextError> error_;
  std::size_t error_offset_ = kNoPosition;
};

}  // namespace json_text_detail

ParsedPrefix parse_json_prefix(std::string_view text, const ParseOptions& options) {
  using namespace json_text_detail;
  ParsedPrefix out;
  Parser parser(text, options);
  if (!parser.run(out.value)) {
    out.error = parser.take_error();
    out.error_offset = parser.error_offset();
  }
  if (options.merge_repeated_keys) out.value.merge_repeated_keys();
  return out;
}

std::expected<JsonNode, TextError> parse_json_text(std::string_view text,
                                                   const ParseOptions& options) {
  ParsedPrefix parsed = parse_json_prefix(text, options);
  if (parsed.error) return std::unexpected(std::move(*parsed.error));
  return std::move(parsed.value);
}

std::expected<nlohmann::ordered_json, TextError> parse_json_value(std::string_view text,
                                                                  const ParseOptions& options) {
  auto node = parse_json_text(text, options);
  if (!node) return std::unexpected(std::move(node.error()));
  return to_ordered_json(*node);
}

}  // namespace qm::records
