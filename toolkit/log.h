// The process-wide structured event logger: events with a level, a target
// and named fields, formatted as one line each and handed to a writer (the
// daily audit file, or standard error). Events below INFO are dropped.
//
// Line layout: "2025-03-15T08:30:00.250000Z  INFO target: a=1 b=\"x\"\n" —
// the UTC time with six fractional digits, the level padded to five, the
// target, then the fields. Text values are quoted with escapes, display
// values and numbers are written as they are, and a field named `message`
// is written as its text alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/clock.h"

namespace qm::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// How a field value is recorded, which decides how it is written.
struct Text {
  std::string_view text;
};  // quoted, escaped
struct Display {
  std::string_view text;
};  // written unchanged
struct Message {
  std::string_view text;
};  // the `message` field: bare text

class Value {
 public:
  Value(std::string_view text) : v_(Text{text}) {}
  Value(const std::string& text) : v_(Text{text}) {}
  Value(const char* text) : v_(Text{text}) {}
  Value(Text v) : v_(v) {}
  Value(Display v) : v_(v) {}
  Value(Message v) : v_(v) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(std::int64_t{n}) {}
  Value(long long n) : v_(std::int64_t{n}) {}
  Value(unsigned n) : v_(std::uint64_t{n}) {}
  Value(unsigned long long n) : v_(std::uint64_t{n}) {}
  Value(long n) : v_(std::int64_t{n}) {}
  Value(unsigned long n) : v_(std::uint64_t{n}) {}

  void append_to(std::string& out) const;
  // The form of a `message` field: its text bare, without quotes.
  void append_as_message(std::string& out) const;

 private:
  std::variant<Text, Display, Message, bool, std::int64_t, std::uint64_t> v_;
};

struct Field {
  std::string_view name;
  Value value;
};

// Where formatted lines go. `write` gets one whole line, line feed included.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view line) = 0;
};

struct LoggerOptions {
  std::unique_ptr<Writer> writer;
  const Clock* clock = &system_clock();
  bool color = false;  // terminal colour codes around the level
};

class Logger {
 public:
  explicit Logger(LoggerOptions options);
  void event(Level level, std::string_view target, std::span<const Field> fields) const;

 private:
  LoggerOptions options_;
};

// Installs the process-wide logger. Answers false, dropping `logger`, when one
// is installed already.
bool install(std::shared_ptr<Logger> logger);

// Emits through the installed logger; nothing happens when none is installed.
void event(Level level, std::string_view target, std::span<const Field> fields);
inline void event(Level level, std::string_view target, std::initializer_list<Field> fields) {
  event(level, target, std::span<const Field>(fields.begin(), fields.size()));
}

// The line of one event, line feed included.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::span<const Field> fields, bool color);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", the sub-second part truncated to microseconds.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// Tests only: swaps the installed logger (or none) and answers the old one.
std::shared_ptr<Logger> replace_for_testing(std::shared_ptr<Logger> logger);

}  // namespace qm::log
