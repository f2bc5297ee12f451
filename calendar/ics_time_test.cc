#include "calendar/ics_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::ics {
namespace {

using Seconds = std::optional<std::int64_t>;
constexpr Seconds kNone = std::nullopt;

TEST(IcsTime, ReadsDatesAndDateTimesByTheCalendar) {
  struct Case {
    const char* value;
    Seconds date, date_time, utc;
  } cases[] = {
      {"19700101", 0, kNone, kNone},
      {"20240229", 1'709'164'800, kNone, kNone},
      {"19691231", -86'400, kNone, kNone},
      {"00000301", -62'162'035'200, kNone, kNone},
      {"99991231", 253'402'214'400, kNone, kNone},
      {"19980119T070000", kNone, 885'193'200, kNone},
      {"19980119T070000Z", kNone, kNone, 885'193'200},
      // A leap second reads as the next minute's first second.
      {"19970630T235960Z", kNone, kNone, 867'715'200},
      // Fields that do not exist.
      {"20231301", kNone, kNone, kNone},
      {"20240230", kNone, kNone, kNone},
      {"20230229", kNone, kNone, kNone},
      {"21000229", kNone, kNone, kNone},
      {"20240100", kNone, kNone, kNone},
      {"20240101T240000", kNone, kNone, kNone},
      {"20240101T126000Z", kNone, kNone, kNone},
      {"20240101T125961Z", kNone, kNone, kNone},
      // Widths are fixed and every character counts.
      {"2024011", kNone, kNone, kNone},
      {"202401011", kNone, kNone, kNone},
      {"+2024010", kNone, kNone, kNone},
      {"20240101t120000", kNone, kNone, kNone},
      {"20240101T120000z", kNone, kNone, kNone},
      {"20240101T1200", kNone, kNone, kNone},
      {"20240101T120000-0800", kNone, kNone, kNone},
      {" 20240101", kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date(c.value), c.date) << c.value;
    EXPECT_EQ(parse_date_time(c.value), c.date_time) << c.value;
    EXPECT_EQ(parse_utc_date_time(c.value), c.utc) << c.value;
  }
}

TEST(IcsTime, ReadsDurations) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string value;
    Seconds seconds;
  } cases[] = {
      {"P15DT5H0M20S", 1'314'020},
      {"PT1H30M", 5'400},
      {"P1DT12H", 129'600},
      {"P2W", 1'209'600},
      {"P7W", 4'233'600},
      {"-PT15M", -900},
      {"-PT1H", -3'600},
      {"+PT1S", 1},
      {"PT", 0},
      {"P0D", 0},
      {"P1DT", 86'400},
      {" \tPT1M\u00a0", 60},
      // Groups in any order, repeated, added up.
      {"PT30M1H", 5'400},
      {"PT1S1S1S", 3},
      // Signed numbers of days and weeks, the outer sign on top.
      {"P-1D", -86'400},
      {"-P-1D", 86'400},
      {"P+2W", 1'209'600},
      {"P-1W", -604'800},
      {"PT9223372036854775807S", kMax},
      {"P1Y", kNone},
      {"PT5", kNone},
      {"P1W2D", kNone},
      {"P", kNone},
      {"", kNone},
      {"-", kNone},
      {"+-P1D", kNone},
      {"1D", kNone},
      {"p1d", kNone},
      {"P1d", kNone},
      {"PT1h", kNone},
      {"PD", kNone},
      {"PT-1H", kNone},
      {"PT+1H", kNone},
      {"P1DT1H2", kNone},
      {"PW", kNone},
      {"PT1W", kNone},
      {"P1M", kNone},
      {"P 1D", kNone},
      // Overflow anywhere makes the duration unreadable.
      {"PT9223372036854775808S", kNone},
      {"PT9223372036854775807S1S", kNone},
      {"P15250284452472W", kNone},
      {"P15250284452471W", 9'223'372'036'854'460'800},
      {"P106751991167301D", kNone},
      {"PT2562047788015216H", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.value), c.seconds) << c.value;
}

TEST(IcsTime, ReadsSignedDecimals) {
  struct Case {
    const char* text;
    Seconds n;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"-0", 0},
      {"3000000000", 3'000'000'000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", kNone},
      {"-9223372036854775809", kNone},
      {"", kNone},
      {"+", kNone},
      {"-", kNone},
      {"x", kNone},
      {"7x", kNone},
      {"+-7", kNone},
      {" 7", kNone},
      {"1e3", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signed_decimal(c.text), c.n) << c.text;
}

TEST(IcsTime, ReadsAStartOrEndByItsParameters) {
  struct Case {
    const char* line;
    std::optional<TimeForm> form;
    std::int64_t seconds = 0;
    const char* tzid = "";
  } cases[] = {
      {"DTSTART;VALUE=DATE:19980119", TimeForm::date, 885'168'000},
      {"DTSTART;VALUE=date:19980119", TimeForm::date, 885'168'000},
      {"DTSTART:19980119", TimeForm::date, 885'168'000},
      {"DTSTART:19980119T070000Z", TimeForm::utc, 885'193'200},
      {"DTSTART:19980119T070000", TimeForm::floating, 885'193'200},
      {"DTSTART;TZID=Europe/Berlin:19980119T070000", TimeForm::zoned, 885'193'200, "Europe/Berlin"},
      {"DTSTART;VALUE=DATE-TIME;TZID=Europe/Berlin:19980119T070000", TimeForm::zoned, 885'193'200,
       "Europe/Berlin"},
      // With a TZID, what is not a local date-time is tried as a date.
      {"DTSTART;TZID=Europe/Berlin:19980119", TimeForm::date, 885'168'000},
      {"DTSTART;TZID=Europe/Berlin:19980119T070000Z", std::nullopt},
      // VALUE=DATE takes a date alone.
      {"DTSTART;VALUE=DATE:19980119T070000", std::nullopt},
      {"DTSTART;VALUE=DATE:19980119T070000Z", std::nullopt},
      {"DTSTART;VALUE=DATE;TZID=Europe/Berlin:19980119", TimeForm::date, 885'168'000},
      {"DTSTART:tomorrow", std::nullopt},
      {"DTSTART:", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reading = read_time(*parse_content_line(c.line));
    ASSERT_EQ(reading.has_value(), c.form.has_value()) << c.line;
    if (!reading) continue;
    EXPECT_EQ(reading->form, *c.form) << c.line;
    EXPECT_EQ(reading->seconds, c.seconds) << c.line;
    EXPECT_EQ(reading->tzid, c.tzid) << c.line;
  }
}

}  // namespace
}  // namespace qm::ics
