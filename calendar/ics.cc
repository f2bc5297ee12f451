#include "calendar/ics.h"

#include <unordered_map>

#include "calendar/ics_event.h"
#include "platform/text.h"

namespace qm::ics {
namespace ics_detail {

constexpr std::string_view kCalendarMarker = "BEGIN:VCALENDAR";

// Whether the text holds the marker anywhere, in any ASCII case. Replacing
// ill-formed UTF-8 never adds or removes ASCII, so the bytes answer for the
// decoded text.
bool mentions_calendar(std::string_view bytes) {
  for (std::size_t at = 0; at + kCalendarMarker.size() <= bytes.size(); ++at) {
    if (equals_ascii_ci(bytes.substr(at, kCalendarMarker.size()), kCalendarMarker)) return true;
  }
  return false;
}

// The component name of a BEGIN or END line, without surrounding blanks.
std::string component_name(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = value.find_last_not_of(" \t");
  return std::string(value.substr(first, last - first + 1));
}

// Follows the nesting of components through the file and hands each event
// directly inside a calendar to an EventBuilder. An END closes the innermost
// open component of its name (in any case) with everything inside it; an
// END naming no open component is ignored.
class CalendarWalk {
 public:
  void take(ContentLine line) {
    if (equals_ascii_ci(line.name, "BEGIN")) {
      begin(component_name(line.value));
    } else if (equals_ascii_ci(line.name, "END")) {
      end(component_name(line.value));
    } else if (event_ && open_.size() == 2) {
      event_->add(std::move(line));
    }
  }

  bool opened() const { return opened_; }

  // Closes what is still open and answers the events.
  ParsedCalendar finish() && {
    if (event_) close_event();
    return std::move(out_);
  }

 private:
  void begin(std::string name) {
    if (open_.empty()) {
      // Outside a calendar only a calendar's start counts.
      if (!equals_ascii_ci(name, "VCALENDAR")) return;
      opened_ = true;
    }
    ++open_counts_[ascii_lower(name)];
    open_.push_back(std::move(name));
    if (open_.size() == 2 && open_.back() == "VEVENT") {
      event_.emplace();
      event_ordinal_ = next_ordinal_++;
    }
  }

  void end(std::string_view name) {
    const auto key = ascii_lower(name);
    const auto count = open_counts_.find(key);
    if (count == open_counts_.end() || count->second == 0) return;
    // Each component is opened and closed once, so the pops add up to no
    // more than the lines read.
    for (bool closed = false; !closed;) {
      std::string lower = ascii_lower(open_.back());
      closed = lower == key;
      --open_counts_[lower];
      if (open_.size() == 2 && event_) close_event();
      open_.pop_back();
    }
  }

  void close_event() {
    auto record = std::move(*event_).build(event_ordinal_);
    event_.reset();
    if (record && out_.events.size() < kMaxEvents) {
      out_.events.push_back(std::move(*record));
    } else {
      ++out_.skipped_count;
    }
  }

  std::vector<std::string> open_;  // names as written, outermost (a calendar) first
  std::unordered_map<std::string, std::size_t> open_counts_;  // by lower-cased name
  std::optional<EventBuilder> event_;  // the event being read, directly inside the calendar
  std::int64_t event_ordinal_ = 0;
  std::int64_t next_ordinal_ = 0;
  bool opened_ = false;
  ParsedCalendar out_;
};

}  // namespace ics_detail

std::expected<ParsedCalendar, IcsParseError> read_calendar(std::string_view bytes) {
  using namespace ics_detail;
  if (bytes.empty()) return std::unexpected(IcsParseError::EmptyInput);
  if (!mentions_calendar(bytes)) return std::unexpected(IcsParseError::NoCalendar);
  LineReader lines(bytes);
  CalendarWalk walk;
  while (auto line = lines.next()) {
    if (auto content = parse_content_line(*line)) walk.take(std::move(*content));
  }
  if (!walk.opened()) return std::unexpected(IcsParseError::NoCalendar);
  return std::move(walk).finish();
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  // A character takes at least one byte.
  if (text.size() <= n) return std::string(text);
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < n && pos < text.size(); ++chars) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_code_point(text, pos);
    }
  }
  return std::string(text.substr(0, pos));
}

std::optional<std::string> param_text(const Parameters& params, std::string_view name,
                                      std::size_t n) {
  const Parameter* param = find_param(params, name);
  if (!param) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(param->value);
  if (trimmed.empty()) return std::nullopt;
  return truncate_chars(trimmed, n);
}

EventTime event_time(const TimeReading& reading) {
  switch (reading.form) {
    case TimeForm::date:
      return {reading.seconds, true, std::nullopt};
    case TimeForm::utc:
      return {reading.seconds, false, "UTC"};
    case TimeForm::zoned:
      return {reading.seconds, false, reading.tzid};
    case TimeForm::floating:
      return {reading.seconds, false, std::nullopt};
  }
  return {reading.seconds, false, std::nullopt};
}

std::optional<std::int64_t> stamp_utc(const ContentLine& property) {
  const std::string_view value = trim_unicode_white_space(property.value);
  if (auto utc = parse_utc_date_time(value)) return utc;
  return parse_date_time(value);
}

}  // namespace qm::ics
