// JsonWriter: writes JSON text straight into a string, value by value,
// without building a document first — records, long lists and a blob's bytes
// alike.
//
// Compact layout is the form of reply bodies: no spaces, no line breaks.
// Pretty layout is the form of the application's files: two spaces per level,
// one member or element per line, ": " after a key, "[]" and "{}" for empty
// containers, no line break after the last bracket.
//
// Text is written with the escapes \" \\ \b \f \n \r \t, \u00XX (lower-case
// hexadecimal) for the other characters below 0x20, everything else as it
// stands (solidus and non-ASCII included); bytes that are not valid UTF-8 are
// written as U+FFFD, so writing never fails. Floats are written by
// float_json_text (5.0, 1e300; null when not finite).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::records {

enum class Layout { compact, pretty };

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, Layout layout = Layout::compact)
      : out_(out), layout_(layout) {}
  // A writer that sizes a text: each shown secret takes its place as as many
  // placeholder bytes as its JSON string has, the rest is written as it is.
  struct SizingSecrets {};
  JsonWriter(std::string& out, Layout layout, SizingSecrets)
      : out_(out), layout_(layout), sizing_secrets_(true) {}

  void null();
  void boolean(bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void integer(T value) {
    before_value();
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, result.ptr);
  }
  void floating(double value);
  void string(std::string_view text);
  // A secret the text shows (a value of a kShownSecret kind), UTF-8, as a
  // JSON string; a sizing writer writes placeholder bytes in its stead.
  void shown_secret(std::string_view text);
  // Bytes as an array of their values (0 to 255), as a blob's bytes are
  // sent: the same text as writing each byte with integer(), written in one
  // pass into space reserved up front.
  void byte_array(std::span<const std::uint8_t> bytes);

  // The length of the text written so far.
  std::size_t size() const { return out_.size(); }
  // Makes room for `count` more values of about `each` bytes (a quarter
  // more, for values that differ), when that comes to a long text.
  void expect(std::size_t count, std::size_t each);

  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  // The key of the next member; its value follows with the next call.
  void key(std::string_view name);
  void end_object() { close('}'); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line(std::size_t depth);

  std::string& out_;
  Layout layout_;
  std::vector<bool> has_members_;  // one per open array or object
  bool after_key_ = false;
  bool sizing_secrets_ = false;
};

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
// The number of bytes append_json_string appends for well-formed UTF-8
// `text`, so that a writer can reserve its output at its final size.
std::size_t json_string_size(std::string_view text);

// Writes an nlohmann value (objects in their stored key order).
void write_json(JsonWriter& writer, const nlohmann::ordered_json& value);
std::string to_json_text(const nlohmann::ordered_json& value, Layout layout = Layout::compact);

}  // namespace qm::records
