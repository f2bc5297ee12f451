/*
 * Appends JSON text to a caller's string while keeping only the nesting: one flag per open array
 * or object, and one flag for a key that awaits its value. The value methods start with
 * before_value, which settles the comma and, in pretty layout, the line break and indent, so the
 * text is well formed as long as opens and closes balance and one value follows each key. Strings
 * alternate between runs copied whole and stretches that are escaped. write_json maps a stored
 * nlohmann value onto the same calls by recursion, and to_json_text runs that walk over a fresh
 * string.
 */
#include "records/json_writer.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/hex.h"
#include "platform/text.h"
#include "records/float_text.h"

namespace qm::records {

namespace json_writer_detail {

// The bytes JSON text takes as they stand: printable ASCII but `"` and `\`.
constexpr std::array<bool, 256> kPlain = [] {
  // Starts out all false, so control characters, 0x7F and the bytes from 0x80 up count as not
  // plain and take the escaping walk.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Without the cast a byte such as 0xC3 is negative where char is signed, and would index outside
// the table.
bool is_plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

}  // namespace json_writer_detail

void append_json_string(std::string& out, std::string_view text) {
  using namespace json_writer_detail;
  // Returns true once it has written an escape itself, false for a character that needs none, such
  // as é or 0x7F, which then stands as it is.
  const auto escape = [](std::string& out, char32_t cp) {
    switch (cp) {
      case '"':
        out += "\\\"";
        return true;
      case '\\':
        out += "\\\\";
        return true;
      case '\b':
        out += "\\b";
        return true;
      case '\f':
        out += "\\f";
        return true;
      case '\n':
        out += "\\n";
        return true;
      case '\r':
        out += "\\r";
        return true;
      case '\t':
        out += "\\t";
        return true;
      default:
        if (cp >= 0x20) return false;
        const auto byte = static_cast<std::uint8_t>(cp);
        out += "\\u00";
        out += to_hex(std::span(&byte, 1));
        return true;
    }
  };
  out += '"';
  // Runs of plain bytes are copied whole; the bytes between them go through
  // the escaping walk. No UTF-8 sequence, well formed or not, holds an ASCII
  // byte, so cutting the text at plain bytes changes nothing in what the
  // walk writes.
  const char* const bytes = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // The byte at pos belongs to one of the two runs, so each round moves on by at least one byte
    // and the loop ends. Either run may be empty: `a"b` takes `a` and `"` in the first round, then
    // `b` with an empty rest.
    std::size_t end = pos;
    while (end < size && is_plain(bytes[end])) ++end;
    out.append(bytes + pos, end - pos);
    pos = end;
    while (end < size && !is_plain(bytes[end])) ++end;
    append_escaped(out, text.substr(pos, end - pos), escape);
    pos = end;
  }
  out += '"';
}

// Counts bytes without decoding, so a byte from 0x80 up counts as one. That holds for well-formed
// text only, since a stray 0xFF is written as the three bytes of U+FFFD. The cases must stay in
// step with the escapes in append_json_string.
std::size_t json_string_size(std::string_view text) {
  std::size_t size = 2;  // the quotes
  for (const char c : text) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        size += 2;
        break;
      default:
        // The cast keeps bytes from 0x80 up from comparing as negative, which would count them as
        // six.
        size += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;  // \u00XX
    }
  }
  return size;
}

void JsonWriter::new_line(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// Runs once ahead of each key and each value. A value after a key writes nothing here, because
// key() has already placed the comma and the indent. In `[1,2]` the 1 finds the flag false and
// sets it, and the 2 finds it true and writes the comma. At the top level there is no flag, and
// nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  // The count includes the container being filled, so members of the outermost one are indented by
  // two spaces.
  if (layout_ == Layout::pretty) new_line(has_members_.size());
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  // Set only after before_value has run for the key itself; set earlier, it would swallow the
  // key's own comma and line break.
  after_key_ = true;
}

void JsonWriter::open(char bracket) {
  // Must come before the push: the comma depends on the flag of the enclosing container, not on
  // that of the new one.
  before_value();
  out_ += bracket;
  has_members_.push_back(false);
}

// Needs an open container, as back() on an empty vector is undefined. The pop comes before
// new_line so that the bracket is indented like the line that opened it, one level less than the
// members.
void JsonWriter::close(char bracket) {
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  if (had_members && layout_ == Layout::pretty) new_line(has_members_.size());
  out_ += bracket;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::floating(double value) {
  before_value();
  out_ += float_json_text(value);
}

void JsonWriter::expect(std::size_t count, std::size_t each) {
  // Below this a few doublings cost less than working out the room.
  constexpr std::size_t kLongText = 64 * 1024;
  // 10000 values of 8 bytes give 80000 + 20000 = 100000, which reserves; 1000 of them give 10000,
  // which does nothing. Only capacity changes, so a poor estimate does not alter the text.
  const std::size_t more = count * each + count * each / 4;
  if (more >= kLongText) out_.reserve(out_.size() + more);
}

void JsonWriter::byte_array(std::span<const std::uint8_t> bytes) {
  begin_array();
  if (layout_ == Layout::pretty) {
    for (const std::uint8_t byte : bytes) integer(byte);
  } else if (!bytes.empty()) {
    // Covers the loop's peak, trailing comma included, so that no append inside it has to
    // reallocate.
    out_.reserve(out_.size() + 4 * bytes.size() + 1);  // at most "255," per byte
    for (const std::uint8_t byte : bytes) {
      if (byte >= 100) out_ += static_cast<char>('0' + byte / 100);
      // Tests the whole byte, not the tens digit, so an inner zero is kept: 205 writes 2, then 20
      // % 10 = 0, then 5, while 7 writes its last digit alone.
      if (byte >= 10) out_ += static_cast<char>('0' + byte / 10 % 10);
      out_ += static_cast<char>('0' + byte % 10);
      out_ += ',';
    }
    out_.pop_back();  // the comma after the last byte
    // The loop goes round before_value, so the flag is set here to leave the state integer() would
    // have left.
    has_members_.back() = true;
  }
  end_array();
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::shown_secret(std::string_view text) {
  before_value();
  if (sizing_secrets_) {
    // The filler is as long as the quoted and escaped string, so size() comes out as for the real
    // text if the secret is well-formed UTF-8. `a"b` takes six bytes: two quotes, two letters and
    // a two-byte escape.
    out_.append(json_string_size(text), '#');
  } else {
    append_json_string(out_, text);
  }
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
void write_json(JsonWriter& writer, const nlohmann::ordered_json& value) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Kind::null:
    // nlohmann uses this kind for the result of a failed parse without exceptions; it has no JSON
    // form of its own and becomes null.
    case Kind::discarded:
      writer.null();
      return;
    case Kind::boolean:
      writer.boolean(value.get<bool>());
      return;
    // Kept apart from the signed case because values above the int64_t maximum would turn negative
    // there.
    case Kind::number_unsigned:
      writer.integer(value.get<std::uint64_t>());
      return;
    case Kind::number_integer:
      writer.integer(value.get<std::int64_t>());
      return;
    case Kind::number_float:
      writer.floating(value.get<double>());
      return;
    case Kind::string:
      writer.string(value.get_ref<const std::string&>());
      return;
    // JSON has no binary kind, so the bytes become an array of numbers, and a subtype stored with
    // them is not written.
    case Kind::binary:
      writer.byte_array(value.get_binary());
      return;
    case Kind::array:
      writer.begin_array();
      for (const auto& item : value) write_json(writer, item);
      writer.end_array();
      return;
    case Kind::object:
      writer.begin_object();
      // Uses iterators because a plain range-for over an nlohmann object yields the values without
      // their keys.
      for (auto it = value.begin(); it != value.end(); ++it) {
        writer.key(it.key());
        write_json(writer, it.value());
      }
      writer.end_object();
      return;
  }
}

std::string to_json_text(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  JsonWriter writer(out, layout);
  write_json(writer, value);
  return out;
}

}  // namespace qm::records
