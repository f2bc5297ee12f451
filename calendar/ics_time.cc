#include "calendar/ics_time.h"

#include <chrono>
#include <limits>

#include "platform/text.h"

namespace qm::ics {
namespace ics_time_detail {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kSecondsPerWeek = 604'800;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `width` digits at `pos` as a number; none when any is not a digit.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t pos, std::size_t width) {
  unsigned n = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return n;
}

// The date in the first eight characters, which the caller has checked are
// there.
std::optional<std::int64_t> date_at_start(std::string_view text) {
  const auto y = fixed_digits(text, 0, 4);
  const auto m = fixed_digits(text, 4, 2);
  const auto d = fixed_digits(text, 6, 2);
  if (!y || !m || !d) return std::nullopt;
  // Two digits each: within what month and day hold.
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*y)},
                                         std::chrono::month{*m}, std::chrono::day{*d}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date}.time_since_epoch().count() * kSecondsPerDay;
}

// "THHMMSS" at position 8 as seconds of the day.
std::optional<std::int64_t> time_of_day(std::string_view text) {
  if (text[8] != 'T') return std::nullopt;
  const auto h = fixed_digits(text, 9, 2);
  const auto m = fixed_digits(text, 11, 2);
  const auto s = fixed_digits(text, 13, 2);
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return std::int64_t{*h} * 3'600 + std::int64_t{*m} * 60 + *s;
}

// The date-time forms: a date, or with a TZID the zoned form, else UTC or
// floating.
std::optional<TimeReading> read_date_time(const ContentLine& property) {
  const std::string& v = property.value;
  if (const Parameter* tzid = find_param(property.params, "TZID")) {
    if (auto s = parse_date_time(v)) return TimeReading{TimeForm::zoned, *s, tzid->value};
  } else if (auto utc = parse_utc_date_time(v)) {
    return TimeReading{TimeForm::utc, *utc, {}};
  } else if (auto floating = parse_date_time(v)) {
    return TimeReading{TimeForm::floating, *floating, {}};
  }
  if (auto date = parse_date(v)) return TimeReading{TimeForm::date, *date, {}};
  return std::nullopt;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The days of a date part: empty is 0; otherwise a signed number then "D".
std::optional<std::int64_t> date_part_seconds(std::string_view part) {
  if (part.empty()) return 0;
  if (part.size() < 2 || part.back() != 'D') return std::nullopt;
  const auto days = parse_signed_decimal(part.substr(0, part.size() - 1));
  if (!days) return std::nullopt;
  return checked_mul(*days, kSecondsPerDay);
}

std::optional<std::int64_t> unit_seconds(char unit) {
  switch (unit) {
    case 'H':
      return 3'600;
    case 'M':
      return 60;
    case 'S':
      return 1;
    default:
      return std::nullopt;
  }
}

// Groups of digits each followed by H, M or S, added up; empty is 0.
std::optional<std::int64_t> time_part_seconds(std::string_view part) {
  std::int64_t total = 0;
  std::size_t pos = 0;
  while (pos < part.size()) {
    const std::size_t digits_end = part.find_first_not_of("0123456789", pos);
    if (digits_end == pos || digits_end == std::string_view::npos) return std::nullopt;
    const auto n = parse_signed_decimal(part.substr(pos, digits_end - pos));
    const auto unit = unit_seconds(part[digits_end]);
    if (!n || !unit) return std::nullopt;
    const auto seconds = checked_mul(*n, *unit);
    const auto sum = seconds ? add_seconds(total, *seconds) : std::nullopt;
    if (!sum) return std::nullopt;
    total = *sum;
    pos = digits_end + 1;
  }
  return total;
}

// What follows "P": weeks, or a date part and a time part.
std::optional<std::int64_t> duration_body_seconds(std::string_view body) {
  if (body.empty()) return std::nullopt;
  if (body.back() == 'W') {
    const auto weeks = parse_signed_decimal(body.substr(0, body.size() - 1));
    return weeks ? checked_mul(*weeks, kSecondsPerWeek) : std::nullopt;
  }
  const std::size_t t = body.find('T');
  const auto date = date_part_seconds(body.substr(0, t));
  if (!date) return std::nullopt;
  if (t == std::string_view::npos) return date;
  const auto time = time_part_seconds(body.substr(t + 1));
  return time ? add_seconds(*date, *time) : std::nullopt;
}

}  // namespace ics_time_detail

std::optional<std::int64_t> parse_date(std::string_view value) {
  using namespace ics_time_detail;
  if (value.size() != 8) return std::nullopt;
  return date_at_start(value);
}

std::optional<std::int64_t> parse_date_time(std::string_view value) {
  using namespace ics_time_detail;
  if (value.size() != 15) return std::nullopt;
  const auto date = date_at_start(value);
  const auto time = time_of_day(value);
  if (!date || !time) return std::nullopt;
  return *date + *time;
}

std::optional<std::int64_t> parse_utc_date_time(std::string_view value) {
  if (value.size() != 16 || value.back() != 'Z') return std::nullopt;
  return parse_date_time(value.substr(0, 15));
}

std::optional<TimeReading> read_time(const ContentLine& property) {
  using namespace ics_time_detail;
  const Parameter* value_type = find_param(property.params, "VALUE");
  if (value_type && equals_ascii_ci(value_type->value, "DATE")) {
    auto date = parse_date(property.value);
    if (!date) return std::nullopt;
    return TimeReading{TimeForm::date, *date, {}};
  }
  return read_date_time(property);
}

std::optional<std::int64_t> add_seconds(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  using namespace ics_time_detail;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated on the negative side, which reaches one further.
  std::int64_t n = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n)) {
      return std::nullopt;
    }
  }
  if (negative) return n;
  if (n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -n;
}

std::optional<std::int64_t> parse_duration(std::string_view value) {
  using namespace ics_time_detail;
  std::string_view text = trim_unicode_white_space(value);
  std::int64_t sign = 1;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (!text.starts_with('P')) return std::nullopt;
  const auto body = duration_body_seconds(text.substr(1));
  return body ? checked_mul(*body, sign) : std::nullopt;
}

}  // namespace qm::ics
