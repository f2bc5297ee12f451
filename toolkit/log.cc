/*
 * Turns an event into one line of text and hands it to the writer of the process-wide logger. The
 * free event() takes the logger from a single atomic slot; the logger drops low levels, reads its
 * clock, has format_line build the whole line and then makes one write call. install fills the
 * slot only while it is empty, so events sent earlier go nowhere.
 */
#include "toolkit/log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "platform/enum_words.h"
#include "platform/text.h"

namespace qm::log {

// The level as a log line shows it, padded to five characters.
constexpr std::array<std::string_view, 5> enum_words(Level) {
  // One word per enumerator of Level, in declaration order; the two lists must change together.
  return {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
}

namespace log_detail {

// Built on the first call, so code that logs during static initialization finds the slot ready,
// holding null.
std::atomic<std::shared_ptr<Logger>>& installed() {
  static std::atomic<std::shared_ptr<Logger>> slot;
  return slot;
}

void append_byte_escape(std::string& out, char32_t cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  out += buf;
}

// A message is written bare; only the terminal-control characters are made
// visible so they cannot drive a terminal showing the file.
void append_message(std::string& out, std::string_view text) {
  append_escaped(out, text, [](std::string& out, char32_t cp) {
    switch (cp) {
      case 0x1B:
      case 0x07:
      case 0x08:
      case 0x0C:
      case 0x7F:
        append_byte_escape(out, cp);
        return true;
      default:
        if (cp < 0x80 || cp > 0x9F) return false;
        append_unicode_escape(out, cp);
        return true;
    }
  });
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

}  // namespace log_detail

void Value::append_to(std::string& out) const {
  using namespace log_detail;
  // std::visit needs an overload for each alternative of v_, so a new alternative needs one here.
  struct Visitor {
    std::string& out;
    void operator()(Text v) const { out += debug_quote(v.text); }
    void operator()(Display v) const { out += v.text; }
    void operator()(Message v) const { append_message(out, v.text); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t n) const { out += std::to_string(n); }
    void operator()(std::uint64_t n) const { out += std::to_string(n); }
  };
  std::visit(Visitor{out}, v_);
}

void Value::append_as_message(std::string& out) const {
  using namespace log_detail;
  // A plain string given as `message` arrives as Text, and is written bare here instead of quoted;
  // numbers, bools and Display take their usual form.
  if (const auto* t = std::get_if<Text>(&v_)) return append_message(out, t->text);
  if (const auto* m = std::get_if<Message>(&v_)) return append_message(out, m->text);
  append_to(out);
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(when).time_since_epoch().count();
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  // The remainder takes the sign of micros, so times before 1970 borrow a second: -1 gives secs 0
  // and frac -1, then secs -1 and frac 999999, or 23:59:59.999999 on 1969-12-31.
  if (frac < 0) frac += 1'000'000, secs -= 1;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Fills the local tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::span<const Field> fields, bool color) {
  using namespace log_detail;
  std::string line = format_timestamp(when);
  line += ' ';
  if (color) line += level_color(level);
  line += word_of(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  bool first = true;
  for (const Field& f : fields) {
    if (!first) line += ' ';
    first = false;
    if (f.name == "message") {
      f.value.append_as_message(line);
      continue;
    }
    line += f.name;
    line += '=';
    f.value.append_to(line);
  }
  line += '\n';
  return line;
}

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {}

void Logger::event(Level level, std::string_view target, std::span<const Field> fields) const {
  // Relies on Level being declared in ascending severity; dropped events cost no clock read or
  // formatting.
  if (level < Level::Info) return;
  const std::string line =
      format_line(options_.clock->now_utc(), level, target, fields, options_.color);
  // No lock is held, so a writer used from several threads must do its own locking.
  options_.writer->write(line);
}

bool install(std::shared_ptr<Logger> logger) {
  using namespace log_detail;
  // Null is the expected value, so of two racing installs exactly one succeeds.
  std::shared_ptr<Logger> expected;
  return installed().compare_exchange_strong(expected, std::move(logger));
}

void event(Level level, std::string_view target, std::span<const Field> fields) {
  using namespace log_detail;
  // The local shared_ptr keeps the logger alive through the call even if another thread swaps the
  // slot meanwhile.
  if (const auto logger = installed().load()) logger->event(level, target, fields);
}

std::shared_ptr<Logger> replace_for_testing(std::shared_ptr<Logger> logger) {
  using namespace log_detail;
  return installed().exchange(std::move(logger));
}

}  // namespace qm::log
