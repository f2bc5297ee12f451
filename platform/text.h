// Text helpers shared by the whole program: UTF-8 decoding and validation,
// lossy conversion of byte strings (paths) to text, the quoted "debug" form
// of a text used in structural error renderings, and Unicode's default
// lower-casing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Decodes the code point starting at `pos` and advances `pos` past it.
// Answers nothing (and advances by the length of the maximal ill-formed
// subpart, at least one byte) when the bytes there are not valid UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view bytes);

// The code points of the text; ill-formed bytes are left out (for text known
// to be well formed).
std::u32string code_points(std::string_view text);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Appends `text` one character at a time: `escape(out, cp)` either writes
// the character its own way and answers true, or answers false to have its
// bytes copied as they stand. Each ill-formed sequence is written as
// `ill_formed` (by default U+FFFD). Every escaped form of text in the
// program (quoted texts, JSON strings, log and audit values) walks text so.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape&& escape,
                    std::string_view ill_formed = "\xEF\xBF\xBD") {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
      ++pos;  // ASCII is decoded here: long texts are mostly ASCII
      if (!escape(out, char32_t{byte})) out += static_cast<char>(byte);
    } else if (const auto cp = next_code_point(text, pos); !cp) {
      out += ill_formed;
    } else if (!escape(out, *cp)) {
      out.append(text.substr(start, pos - start));
    }
  }
}

// Appends `\u{hex}` with the code point in lower-case hexadecimal.
void append_unicode_escape(std::string& out, char32_t cp);

// Whether a code point is written as it is in a quoted text: everything but
// the control, format, surrogate, private-use, unassigned and separator
// categories (the plain space excepted).
bool is_printable(char32_t cp);

// The text between double quotes with `"`, `\`, tab, CR, LF and NUL escaped
// as \" \\ \t \r \n \0 and every other character that is not printable as
// \u{hex}: the quoted form of texts in structural renderings and log lines.
std::string debug_quote(std::string_view text);

// The debug form of an optional value: None, or Some(…) around the value in
// the form `debug` gives it (debug_quote for a text).
template <class T, class Debug>
std::string debug_optional(const std::optional<T>& value, Debug&& debug) {
  return value ? "Some(" + debug(*value) + ")" : "None";
}

// ASCII-only lower-casing; other bytes are kept as they are.
std::string ascii_lower(std::string_view text);
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix);
// Whether the texts are equal once A..Z are mapped onto a..z (every other
// byte compared as it is; same length required).
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Unicode's default full lower-casing of valid UTF-8 text (the toLowercase
// operation): each character's Lowercase_Mapping, U+0130 becoming "i" and a
// combining dot above, and a capital sigma becoming the final sigma when,
// case-ignorable characters skipped, a cased character stands before it and
// none after it. No language's own rules. The Unicode data is utf8proc's;
// characters it does not know stay as they are.
std::string unicode_lower(std::string_view text);
// Unicode's Cased property: Lu, Ll, Lt, Other_Lowercase, Other_Uppercase.
bool is_cased(char32_t cp);
// Unicode's Case_Ignorable property: Mn, Me, Cf, Lm, Sk and the word-break
// classes MidLetter, MidNumLet and Single_Quote.
bool is_case_ignorable(char32_t cp);

// Membership in the Unicode White_Space property (25 code points).
bool is_unicode_white_space(char32_t cp);
// The text without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// A C0 control (U+0000..U+001F), DEL (U+007F) or a C1 control (U+0080..U+009F).
bool is_control_char(char32_t cp);
// Whether any decodable character of `text` is a control character.
bool has_control_char(std::string_view text);
// Whether `text` holds a byte an HTTP header line cannot carry: a C0 control
// other than the tab (CR and LF would end the line, NUL cut it) or DEL.
bool breaks_header_line(std::string_view text);

// The longest prefix of well-formed UTF-8 `text` of at most `max_bytes`
// bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// The number of characters (Unicode scalar values) of well-formed UTF-8
// `text`; an ill-formed sequence counts as one.
std::size_t count_chars(std::string_view text);

}  // namespace qm
