// The strict reader of `format.json` text. It reads the bytes in one pass,
// the way the project's record readers word their failures: a message such
// as "missing field `created_by`" or "invalid type: string \"x\", expected
// i64", followed by " at line L column C" (the line is 1-based; the column
// counts the bytes of that line up to the reading point). The manifest may be
// an object, members in any order, unknown members skipped whatever they
// hold, or an array of the five values in their declared order.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/text.h"
#include "svc-file/manifest.h"

namespace qm::bundle {
namespace {

// Marks an error whose position is not known yet; `fix` or `render` puts the current reading point
// in its place.
constexpr std::size_t kUnpositioned = std::numeric_limits<std::size_t>::max();

// A failure inside the reader. The message stays free of any position until `render` appends line
// and column once, at the very end.
struct ReadError {
  std::string message;
  // A byte offset into the whole text, not a column.
  std::size_t index = kUnpositioned;  // reading point the message refers to
};

template <class T>
using Read = std::expected<T, ReadError>;

// A number as the reader classifies it.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// The plain decimal form of a float (shortest digits that read back to the
// same value, never an exponent), with ".0" when it has no fraction.
std::string float_text(double v) {
  // Only NaN differs from itself, which is what `v != v` tests.
  if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  // Without a precision, `to_chars` gives the shortest digits that read back to the same value:
  // 1234.5 becomes "1.2345e+03". That is at most 24 characters, so the buffer cannot run out.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  std::erase(digits, '.');
  // `point` is how many digits stand before the decimal point. "1.2345e+03" has the digits "12345"
  // and exponent 3, so `point` is 4 and the result is "1234.5".
  const long point = std::strtol(sci.c_str() + e + 1, nullptr, 10) + 1;
  const long n = static_cast<long>(digits.size());
  std::string out;
  if (point <= 0) {
    // For 0.00015 the digits are "15" and `point` is -3, so three zeros go between "0." and the
    // digits.
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    // No digits are left for a fraction, so zeros fill up to the point: 2 to the 64th has 17
    // shortest digits and `point` 20, giving "18446744073709552000.0". Zero comes out as "0.0".
    out = digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return sign + out;
}

// The variant's alternative decides the wording, so an integer that `read_number` had to keep as a
// double is described as floating point.
std::string describe(const Number& n) {
  if (auto u = std::get_if<std::uint64_t>(&n)) return "integer `" + std::to_string(*u) + "`";
  if (auto i = std::get_if<std::int64_t>(&n)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + float_text(std::get<double>(n)) + "`";
}

// The result carries no position; the caller adds one with `fix`, or takes just the message and
// passes it to `error`.
ReadError invalid_type(std::string_view unexpected, std::string_view expected) {
  return {"invalid type: " + std::string(unexpected) + ", expected " + std::string(expected)};
}

enum class Kind { text, i64 };
struct Member {
  std::string_view name;
  Kind kind;
};
// The order is binding: array elements are matched to it by position, the first missing member is
// reported by it, and `assemble` picks values by these indexes. A kind that disagrees with
// `assemble` would make `std::get` throw.
constexpr Member kMembers[] = {
    {"format", Kind::text},    {"format_version", Kind::text}, {"notebook_id", Kind::text},
    {"created_at", Kind::i64}, {"created_by", Kind::text},
};
constexpr std::size_t kMemberCount = std::size(kMembers);

// Reads one text once. The methods share the reading point `i_`, which only moves forward, and
// each hands on to the next by leaving it at the first byte not yet consumed. A failure is passed
// up unchanged until `read` renders it, so the position has to be recorded before anything reads
// on.
class ManifestReader {
 public:
  explicit ManifestReader(std::string_view s) : s_(s) {}

  std::expected<FormatManifest, std::string> read() {
    auto result = read_top();
    if (result) {
      // After the manifest only whitespace may follow; any other byte makes the whole text fail.
      if (peek_ws()) result = std::unexpected(peek_error("trailing characters"));
    }
    if (!result) return std::unexpected(render(result.error()));
    return *result;
  }

 private:
  using Values = std::variant<std::monostate, std::string, std::int64_t>;

  // --- positions and errors ---

  std::string render(const ReadError& e) const {
    const std::size_t i = e.index == kUnpositioned ? i_ : e.index;
    const auto last_nl = s_.substr(0, i).rfind('\n');
    const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k) line += s_[k] == '\n';
    return e.message + " at line " + std::to_string(line) + " column " +
           std::to_string(i - line_start);
  }
  // An error at the last byte read.
  ReadError error(std::string message) const { return {std::move(message), i_}; }
  // An error at the byte about to be read.
  ReadError peek_error(std::string message) const {
    // Counts the coming byte as read, so the column names that byte; at the end of the text there
    // is none, and the position stays at the end.
    return {std::move(message), std::min(s_.size(), i_ + 1)};
  }
  // Pins an error raised without a position to the current reading point.
  ReadError fix(ReadError e) const {
    // A position that is already set wins, so an outer caller cannot move an error raised deeper
    // down.
    if (e.index == kUnpositioned) e.index = i_;
    return e;
  }

  // --- bytes ---

  std::optional<char> peek() const {
    return i_ < s_.size() ? std::optional<char>(s_[i_]) : std::nullopt;
  }
  // The end of the text looks like a NUL byte here. That suits callers that test for particular
  // characters; where the end needs its own message, `peek` or a bounds check is used.
  char peek_or_null() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  // Consumes the whitespace but not the byte it returns.
  std::optional<char> peek_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
      ++i_;
    }
    return peek();
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // --- the manifest ---

  Read<FormatManifest> read_top() {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    Read<FormatManifest> result;
    if (*c == '{') {
      ++i_;
      result = read_members();
      // Runs even when the members failed, and before `fix` below, so it affects unpositioned
      // errors: for "{}" the closing brace is consumed first and the missing `format` is reported
      // at column 2. The members' own error takes precedence over one from here.
      auto end = end_object();
      if (result && !end) result = std::unexpected(end.error());
    } else if (*c == '[') {
      ++i_;
      result = read_elements();
      auto end = end_array();
      if (result && !end) result = std::unexpected(end.error());
    } else {
      return std::unexpected(peek_invalid_type("struct FormatManifest"));
    }
    if (!result) return std::unexpected(fix(result.error()));
    return result;
  }

  // Collects values into slots in the order of `kMembers`, whatever order the text has; an empty
  // slot means the member has not been seen.
  Read<FormatManifest> read_members() {
    Values values[kMemberCount];
    bool first = true;
    for (;;) {
      auto more = next_key(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ++i_;  // the key's opening quote
      auto key = read_string(true);
      if (!key) return std::unexpected(key.error());
      // `kMemberCount` is one past the last slot and stands for an unknown key.
      std::size_t slot = kMemberCount;
      for (std::size_t k = 0; k < kMemberCount; ++k) {
        if (kMembers[k].name == *key) slot = k;
      }
      // Checked before the colon and the value, so a repeated member fails whatever its second
      // value is. Unknown keys have no slot and may repeat.
      if (slot < kMemberCount && values[slot].index() != 0) {
        return std::unexpected(ReadError{"duplicate field `" + *key + "`"});
      }
      if (auto colon = object_colon(); !colon) return std::unexpected(colon.error());
      if (slot == kMemberCount) {
        if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      auto value = read_value(kMembers[slot].kind);
      if (!value) return std::unexpected(value.error());
      values[slot] = std::move(*value);
    }
    for (std::size_t k = 0; k < kMemberCount; ++k) {
      // Reports the first gap in declared order, even if several members are missing.
      if (values[k].index() == 0) {
        return std::unexpected(ReadError{"missing field `" + std::string(kMembers[k].name) + "`"});
      }
    }
    return assemble(values);
  }

  // Takes exactly five values and stops without looking further; a sixth is left for `end_array`
  // to refuse. A short array reports how many it had: `["a","b"]` gives "invalid length 2".
  Read<FormatManifest> read_elements() {
    Values values[kMemberCount];
    bool first = true;
    for (std::size_t k = 0; k < kMemberCount; ++k) {
      auto more = next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        return std::unexpected(ReadError{"invalid length " + std::to_string(k) +
                                         ", expected struct FormatManifest with 5 elements"});
      }
      auto value = read_value(kMembers[k].kind);
      if (!value) return std::unexpected(value.error());
      values[k] = std::move(*value);
    }
    return assemble(values);
  }

  // Needs every slot filled with the type its kind calls for, which both callers ensure first. The
  // strings are moved out, so the slots are spent afterwards.
  static FormatManifest assemble(Values (&v)[kMemberCount]) {
    return FormatManifest{std::get<std::string>(std::move(v[0])),
                          std::get<std::string>(std::move(v[1])),
                          std::get<std::string>(std::move(v[2])), std::get<std::int64_t>(v[3]),
                          std::get<std::string>(std::move(v[4]))};
  }

  // Whether another key follows; on true the reading point is at its quote.
  Read<bool> next_key(bool& first) {
    // `first` belongs to the caller and is cleared by the first key; from then on a comma is
    // required. In "{," the comma is not taken as a separator, so it fails as "key must be a
    // string".
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    // The brace is left unread for `end_object`.
    if (*c == '}') return false;
    if (*c == ',' && !first) {
      ++i_;
      c = peek_ws();
    } else if (first) {
      first = false;
    } else {
      return std::unexpected(peek_error("expected `,` or `}`"));
    }
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '"') return true;
    // A comma has just been consumed, as in `{"a":1,}`; a brace without one returned further up.
    if (*c == '}') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("key must be a string"));
  }

  // Whether another element follows; on true the reading point is at it.
  Read<bool> next_element(bool& first) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') return false;
    if (*c == ',' && !first) {
      ++i_;
      c = peek_ws();
    } else if (first) {
      first = false;
    } else {
      return std::unexpected(peek_error("expected `,` or `]`"));
    }
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(peek_error("trailing comma"));
    // The element's first byte is not examined, so for "[," it is `read_value` that fails, with
    // "expected value".
    return true;
  }

  Read<void> object_colon() {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peek_error("expected `:`"));
    ++i_;
    return {};
  }

  Read<void> end_object() {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') {
      ++i_;
      return {};
    }
    if (*c == ',') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }

  // Consumes the bracket, or refuses what follows the fifth element: ",]" is a trailing comma, and
  // a comma with anything else after it, or with the end of the text, is trailing characters.
  Read<void> end_array() {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') {
      ++i_;
      return {};
    }
    if (*c == ',') {
      ++i_;
      if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
    }
    return std::unexpected(peek_error("trailing characters"));
  }

  // --- values ---

  Read<Values> read_value(Kind kind) {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (kind == Kind::text) {
      if (*c != '"') return std::unexpected(peek_invalid_type("a string"));
      ++i_;
      auto s = read_string(true);
      if (!s) return std::unexpected(s.error());
      return Values(std::move(*s));
    }
    if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_invalid_type("i64"));
    const bool positive = *c != '-';
    // `read_number` expects to start at the first digit, so the sign is consumed here and passed
    // as a flag.
    if (!positive) ++i_;
    auto n = read_number(positive);
    if (!n) return std::unexpected(n.error());
    if (auto i = std::get_if<std::int64_t>(&*n)) return Values(*i);
    if (auto u = std::get_if<std::uint64_t>(&*n)) {
      // Non-negative integers arrive unsigned and may exceed the signed range: 9223372036854775807
      // is accepted, while 9223372036854775808 is an invalid value.
      if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Values(static_cast<std::int64_t>(*u));
      }
      return std::unexpected(error("invalid value: " + describe(*n) + ", expected i64"));
    }
    // Floats are refused even when whole, so 1.0 fails as "floating point `1.0`".
    return std::unexpected(error(invalid_type(describe(*n), "i64").message));
  }

  // The error for a value of the wrong JSON type; scalars are read whole so
  // the message can name them.
  ReadError peek_invalid_type(std::string_view expected) {
    const char c = peek_or_null();
    ReadError e;
    if (c == 'n' || c == 't' || c == 'f') {
      const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      ++i_;
      // The first letter alone picks the word. A misspelling such as "nope" is reported as a
      // syntax error instead of a wrong type.
      if (auto r = read_ident(word.substr(1)); !r) return r.error();
      e = invalid_type(c == 'n' ? "unit value" : "boolean `" + std::string(word) + "`", expected);
    } else if (c == '-' || is_digit(c)) {
      if (c == '-') ++i_;
      auto n = read_number(c != '-');
      if (!n) return n.error();
      e = invalid_type(describe(*n), expected);
    } else if (c == '"') {
      ++i_;
      auto s = read_string(true);
      if (!s) return s.error();
      e = invalid_type("string " + debug_quote(*s), expected);
    } else if (c == '[') {
      // Containers are not read, so the position stays before the opening bracket.
      e = invalid_type("sequence", expected);
    } else if (c == '{') {
      e = invalid_type("map", expected);
    } else {
      return peek_error("expected value");
    }
    // Pins the position now, before the caller's `end_object` or `end_array` can move the reading
    // point.
    return fix(std::move(e));
  }

  Read<void> read_ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
      // Consumes the byte before comparing, so the error lies just past the mismatch. What follows
      // the word is not checked here; in "nullx" the x fails in the next step.
      if (s_[i_++] != want) return std::unexpected(error("expected ident"));
    }
    return {};
  }

  // A number after its optional minus sign: an integer while it fits in 64
  // bits, a float when it has a fraction or an exponent or is too long.
  Read<Number> read_number(bool positive) {
    const std::size_t start = i_;
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    const char first = s_[i_++];
    if (!is_digit(first)) return std::unexpected(error("invalid number"));
    // A leading zero must stand alone before a fraction or exponent: 0 and 0.5 pass, 01 does not.
    if (first == '0' && is_digit(peek_or_null())) {
      return std::unexpected(peek_error("invalid number"));
    }
    while (is_digit(peek_or_null())) ++i_;
    bool is_float = false;
    if (peek_or_null() == '.') {
      is_float = true;
      ++i_;
      if (!is_digit(peek_or_null())) {
        return std::unexpected(peek_error(peek() ? "invalid number" : "EOF while parsing a value"));
      }
      while (is_digit(peek_or_null())) ++i_;
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      ++i_;
      if (peek_or_null() == '+' || peek_or_null() == '-') ++i_;
      // The end is tested apart from a wrong byte, so "1e" and "1e+" count as cut-off text while
      // "1ex" is an invalid number.
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
      if (!is_digit(s_[i_++])) return std::unexpected(error("invalid number"));
      while (is_digit(peek_or_null())) ++i_;
    }
    const std::string_view digits = s_.substr(start, i_ - start);
    if (!is_float) {
      std::uint64_t u = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      // Fails for integers above 18446744073709551615, which then fall through to the float
      // conversion below.
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        if (positive) return Number(u);
        // -0 and values below the signed range are floats.
        if (u != 0 && u <= std::uint64_t{1} << 63) {
          // Negates in unsigned arithmetic, which wraps instead of overflowing: 5 turns into 2 to
          // the 64th minus 5 and converts to -5, and 2 to the 63rd gives the lowest int64.
          return Number(static_cast<std::int64_t>(0 - u));
        }
        // Reached by -0 and by values such as -9223372036854775809, so `created_at` refuses both
        // as floating point.
        return Number(-static_cast<double>(u));
      }
    }
    // `strtod` needs a terminating NUL, which a view into the middle of the text does not have.
    const std::string text(digits);
    const double magnitude = std::strtod(text.c_str(), nullptr);
    // Catches values too large for a double, such as 1e400.
    if (std::isinf(magnitude)) return std::unexpected(error("number out of range"));
    return Number(positive ? magnitude : -magnitude);
  }

  // A string after its opening quote, escapes decoded. `validate`: the text
  // must be valid UTF-8 and escaped surrogates must pair up.
  Read<std::string> read_string(bool validate) {
    std::string out;
    for (;;) {
      // Copies plain bytes up to a quote, backslash or control character. The cast matters where
      // `char` is signed: UTF-8 bytes from 0x80 up would otherwise be negative and look like
      // control characters.
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20) {
        out += s_[i_++];
      }
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        // Checked once over the decoded text after the closing quote, so the error points past the
        // string, not at the bad byte.
        if (validate && !is_valid_utf8(out)) {
          return std::unexpected(error("invalid unicode code point"));
        }
        return out;
      }
      if (c != '\\') {
        if (validate) ++i_;  // the skipping reader stops before the byte
        return std::unexpected(
            error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      ++i_;
      if (auto r = read_escape(out, validate); !r) return std::unexpected(r.error());
    }
  }

  Read<void> read_escape(std::string& out, bool validate) {
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    // The backslash is already consumed and the letter is consumed here, so an invalid escape is
    // reported just after its letter.
    switch (s_[i_++]) {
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
        return read_unicode_escape(out, validate);
      default:
        return std::unexpected(error("invalid escape"));
    }
    return {};
  }

  Read<std::uint16_t> hex4() {
    // The subtraction cannot wrap, because `i_` never passes the end. Jumping to the end makes the
    // error point there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return std::unexpected(error("EOF while parsing a string"));
    }
    std::uint16_t v = 0;
    // `from_chars` stops at the first byte that is no hex digit, so "12g4" is caught by comparing
    // the end pointer. Four hex digits always fit in 16 bits.
    const auto [ptr, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
    const bool ok =
        ec == std::errc() && ptr == s_.data() + i_ + 4 && s_[i_] != '-' && s_[i_] != '+';
    i_ += 4;
    if (!ok) return std::unexpected(error("invalid escape"));
    return v;
  }

  // "\u" escapes; a leading surrogate must be followed by "\u" and a
  // trailing one when the text is validated, and is kept as it stands (not
  // valid UTF-8, but the value is skipped) otherwise.
  Read<void> read_unicode_escape(std::string& out, bool validate) {
    auto n = hex4();
    if (!n) return std::unexpected(n.error());
    char32_t cp = *n;
    if (validate && cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    // Code points outside the leading surrogate range are complete as they are. When not
    // validating, this includes a lone trailing surrogate.
    if (cp < 0xD800 || cp > 0xDBFF) {
      append_utf8(out, cp);
      return {};
    }
    if (!validate) return {};
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (s_[i_++] != '\\') return std::unexpected(error("unexpected end of hex escape"));
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (s_[i_++] != 'u') return std::unexpected(error("unexpected end of hex escape"));
    auto low = hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    // Each half supplies ten bits: D83D gives 3D, shifted to F400, and DE00 gives 200; with 10000
    // added that makes 1F600, all in hex.
    append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00));
    return {};
  }

  // Skips one value of any kind, without recursion: `frames` holds the
  // brackets that are open.
  Read<void> skip_value() {
    // One byte per open bracket, so deep nesting uses heap memory instead of call stack.
    std::string frames;
    for (;;) {
      const auto c = peek_ws();
      if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
      bool opened = false;
      if (*c == 'n' || *c == 't' || *c == 'f') {
        ++i_;
        const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
        if (auto r = read_ident(rest); !r) return r;
      } else if (*c == '-' || is_digit(*c)) {
        if (*c == '-') ++i_;
        // The value is thrown away, so its sign is irrelevant and a number too large for a double
        // is tolerated. That error comes only after all its digits are consumed, so skipping can
        // carry on from there.
        if (auto n = read_number(true); !n && n.error().message != "number out of range") {
          return std::unexpected(n.error());
        }
      } else if (*c == '"') {
        ++i_;
        if (auto s = read_string(false); !s) return std::unexpected(s.error());
      } else if (*c == '[' || *c == '{') {
        ++i_;
        frames += *c;
        opened = true;
      } else {
        return std::unexpected(peek_error("expected value"));
      }
      // After a value: close finished containers, then expect the next item.
      bool accept_comma = !opened;
      // Closes as many containers as end here; each one closed is itself a finished value in its
      // parent. A comma is accepted only after a finished value, not straight after an opening
      // bracket.
      for (;;) {
        // The outermost value is complete; the byte after it is left for the caller.
        if (frames.empty()) return {};
        const char frame = frames.back();
        const auto next = peek_ws();
        if (!next) {
          return std::unexpected(peek_error(frame == '[' ? "EOF while parsing a list"
                                                         : "EOF while parsing an object"));
        }
        if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
          ++i_;
          frames.pop_back();
          accept_comma = true;
          continue;
        }
        if (*next == ',' && accept_comma) {
          ++i_;
          // A trailing comma fails in the next step: "[1,]" as "expected value", the object form
          // as "key must be a string".
          break;
        }
        if (accept_comma) {
          return std::unexpected(
              peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        // Right after an opening bracket: the reading point is at the first element or key, which
        // is read next.
        break;
      }
      // `frames` cannot be empty here, as the loop above returns in that case. In an object the
      // key and colon are consumed now, so the outer loop always starts at a value.
      if (frames.back() == '{') {
        const auto q = peek_ws();
        if (!q) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*q != '"') return std::unexpected(peek_error("key must be a string"));
        ++i_;
        if (auto s = read_string(false); !s) return std::unexpected(s.error());
        if (auto colon = object_colon(); !colon) return colon;
      }
    }
  }

  // Borrowed, so the bytes must outlive the reader.
  std::string_view s_;
  // Offset of the next unread byte, from 0 up to and including the size of the text.
  std::size_t i_ = 0;
};

}  // namespace

// Uses a new reader for each call, so nothing carries over between texts. On failure the error is
// the finished message with its line and column.
std::expected<FormatManifest, std::string> parse_manifest(std::string_view bytes) {
  return ManifestReader(bytes).read();
}

}  // namespace qm::bundle
