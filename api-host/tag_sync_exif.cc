/*
 * Turns the raw values of an EXIF block into an optional capture time, position and camera text,
 * each found or missing on its own. An image is first reduced to its block, which exiv2 decodes
 * into a field table; three readers then take their fields from that table by group and number.
 * Stored type and content are checked before use, and a value that fails a check becomes an empty
 * optional rather than an error. The parsing of date and camera texts is kept apart from the field
 * lookup, so it works on plain strings. Nothing is shared between calls except exiv2's log
 * settings, which are set before the first decode.
 */
#include "api-host/tag_sync_exif.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exiv2/exiv2.hpp>

#include "platform/text.h"
#include "svc-file/exif_block.h"

namespace qm::tag_sync {

namespace tag_sync_exif_detail {

// The block handed to exiv2 keeps this much of the make and of the model:
// all that a camera text of kMaxCameraChars characters can take of either.
static_assert(exif_block::kMaxCameraTextBytes >= 4 * kMaxCameraChars);

// Each date tag is used together with the offset tag declared after it; capture_time_of never
// mixes the two pairs.
constexpr ExifTag kDateTimeOriginal{"Photo", 0x9003};
constexpr ExifTag kOffsetTimeOriginal{"Photo", 0x9011};
constexpr ExifTag kDateTimeDigitized{"Photo", 0x9004};
constexpr ExifTag kOffsetTimeDigitized{"Photo", 0x9012};
constexpr ExifTag kMake{"Image", 0x010F};
constexpr ExifTag kModel{"Image", 0x0110};
constexpr ExifTag kGpsLatitudeRef{"GPSInfo", 0x0001};
constexpr ExifTag kGpsLatitude{"GPSInfo", 0x0002};
constexpr ExifTag kGpsLongitudeRef{"GPSInfo", 0x0003};
constexpr ExifTag kGpsLongitude{"GPSInfo", 0x0004};

// The field under `tag`, or nullptr. Looked up by group and number so no
// name table of exiv2's stands between the tag and the field.
const Exiv2::Exifdatum* find_field(const Exiv2::ExifData& exif, ExifTag tag) {
  const Exiv2::ExifKey key(tag.tag, std::string(tag.group));
  const auto found = exif.findKey(key);
  // The pointer leads into `exif` itself, so it is good only while that table lives and is not
  // changed.
  return found == exif.end() ? nullptr : &*found;
}

// ---- the date-time ----

// The number of `width` decimal digits at `pos`, or nothing.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  int value = 0;
  // There is no bounds check here: callers must have made sure that pos + width lies within the
  // text, as both parsers do by testing its size first.
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Plain numbers without a time zone, used both for the local time as written in the picture and
// for the UTC result. Until is_real_time has accepted them they may name an impossible date such
// as 30 February.
struct CivilTime {
  int year, month, day, hour, minute, second;
};

// The proleptic Gregorian date of `t` (its fields are two digits, four for
// the year: within what year, month and day hold).
std::chrono::year_month_day date_of(const CivilTime& t) {
  return {std::chrono::year{t.year}, std::chrono::month{static_cast<unsigned>(t.month)},
          std::chrono::day{static_cast<unsigned>(t.day)}};
}

bool is_real_time(const CivilTime& t) {
  // The fields come from unsigned digits, so only upper bounds need testing. A leap second written
  // as 60 is refused.
  return date_of(t).ok() && t.hour < 24 && t.minute < 60 && t.second < 60;
}

// A text made only of blanks and colons: the EXIF way of saying "unknown".
bool is_unknown_date(std::string_view text) {
  return text.find_first_not_of(" :") == std::string_view::npos;
}

// "YYYY:MM:DD HH:MM:SS" in the first 19 characters.
std::optional<CivilTime> parse_exif_date_time(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  // Anything after the 19 characters is ignored, and the fixed positions read below are all in
  // range.
  text = text.substr(0, 19);
  if (is_unknown_date(text)) return std::nullopt;
  static constexpr std::array<std::pair<std::size_t, char>, 5> kSeparators = {
      {{4, ':'}, {7, ':'}, {10, ' '}, {13, ':'}, {16, ':'}}};
  for (const auto& [pos, separator] : kSeparators) {
    if (text[pos] != separator) return std::nullopt;
  }
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  return CivilTime{*year, *month, *day, *hour, *minute, *second};
}

// "+HH:MM" or "-HH:MM": minutes east of UTC.
std::optional<std::int64_t> parse_exif_offset(std::string_view text) {
  // The size test comes first, so the indexing after it is in range; a text of any other length is
  // no offset.
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') {
    return std::nullopt;
  }
  const auto hours = digits(text, 1, 2), minutes = digits(text, 4, 2);
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  // "-05:30" gives 5 * 60 + 30 = 330, returned as -330.
  const std::int64_t east = *hours * 60 + *minutes;
  return text[0] == '-' ? -east : east;
}

// The date and time of day of seconds since the epoch.
CivilTime civil_from_seconds(std::int64_t secs) {
  using namespace std::chrono;
  const sys_seconds at{seconds{secs}};
  // The floor gives the midnight at or before the instant, so the remainder is a time of day from
  // 0 up to just under 24 hours.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count())};
}

// "YYYY-MM-DDTHH:MM:SSZ", each part zero-padded.
std::string iso8601_utc(const CivilTime& t) {
  std::array<char, 32> text{};
  // %04d is a minimum width: a date at the end of 9999 with a western offset can reach year 10000,
  // which takes 21 characters and still fits the buffer.
  const int n = std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year,
                              t.month, t.day, t.hour, t.minute, t.second);
  return std::string(text.data(), static_cast<std::size_t>(n));
}

std::optional<CaptureTime> capture_time_of(const Exiv2::ExifData& exif) {
  ExifTag date_tag = kDateTimeOriginal, offset_tag = kOffsetTimeOriginal;
  std::optional<std::string> date = exif_ascii_field(exif, kDateTimeOriginal);
  // The fallback depends on the field being readable as ASCII, not on its date being valid: an
  // original date that is present but blank or malformed ends with no capture time, without trying
  // the digitized one.
  if (!date) {
    date_tag = kDateTimeDigitized;
    offset_tag = kOffsetTimeDigitized;
    date = exif_ascii_field(exif, date_tag);
  }
  if (!date) return std::nullopt;
  const std::optional<std::string> offset = exif_ascii_field(exif, offset_tag);
  return parse_capture_time(*date,
                            offset ? std::optional<std::string_view>(*offset) : std::nullopt);
}

// ---- the position ----

std::optional<int> reference_sign(const Exiv2::ExifData& exif, ExifTag ref_tag, char positive,
                                  char negative) {
  const std::optional<std::string> ref = exif_ascii_field(exif, ref_tag);
  if (!ref || ref->empty()) return std::nullopt;
  char letter = (*ref)[0];
  // Only the stored letter is raised to upper case, so `positive` and `negative` must be given in
  // upper case.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter == positive) return 1;
  if (letter == negative) return -1;
  return std::nullopt;
}

// first + second / 60 + third / 3600 of one to three unsigned rationals.
std::optional<double> degrees_of(const Exiv2::Exifdatum& field) {
  // Signed rationals are refused too. The sum is therefore never negative, and the sign comes from
  // the reference field alone.
  if (field.typeId() != Exiv2::unsignedRational) return std::nullopt;
  const auto* rationals = dynamic_cast<const Exiv2::URationalValue*>(&field.value());
  if (!rationals || rationals->value_.empty() || rationals->value_.size() > 3) return std::nullopt;
  static constexpr std::array<double, 3> kScale = {1.0, 60.0, 3600.0};
  double degrees = 0;
  for (std::size_t i = 0; i < rationals->value_.size(); ++i) {
    const auto [numerator, denominator] = rationals->value_[i];
    if (denominator == 0) return std::nullopt;
    // 48/1, 51/1, 2952/100 gives 48 + 51 / 60 + 29.52 / 3600 = 48.8582. With fewer rationals the
    // smaller parts count as zero.
    degrees += static_cast<double>(numerator) / static_cast<double>(denominator) / kScale[i];
  }
  return degrees;
}

std::optional<GeoPosition> position_of(const Exiv2::ExifData& exif) {
  const auto lat = exif_gps_coordinate(exif, kGpsLatitude, kGpsLatitudeRef, 'N', 'S', 90);
  const auto lon = exif_gps_coordinate(exif, kGpsLongitude, kGpsLongitudeRef, 'E', 'W', 180);
  // Half a position is of no use, so one missing or refused coordinate drops the other as well.
  if (!lat || !lon) return std::nullopt;
  return GeoPosition{*lat, *lon};
}

// ---- the camera ----

// The text as UTF-8 without control characters, trimmed; nothing when empty.
std::optional<std::string> clean_camera_part(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string cleaned;
  // The bytes are made valid UTF-8 before they are split into characters. Control characters go
  // before the trim, so that blanks they were hiding at either end are trimmed too.
  for (const char32_t cp : code_points(to_lossy_utf8(*raw))) {
    if (!is_control_char(cp)) append_utf8(cleaned, cp);
  }
  const std::string_view trimmed = trim_unicode_white_space(cleaned);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first `max_chars` characters of well-formed UTF-8.
std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  // Moves by whole code points, so the cut never falls inside a multi-byte character; a shorter
  // text is returned whole.
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    (void)next_code_point(text, pos);
  }
  return std::string(text.substr(0, pos));
}

std::optional<std::string> camera_of(const Exiv2::ExifData& exif) {
  const std::optional<std::string> make = exif_ascii_field(exif, kMake);
  const std::optional<std::string> model = exif_ascii_field(exif, kModel);
  // The views point into `make` and `model`, which outlive the call.
  return camera_text(make ? std::optional<std::string_view>(*make) : std::nullopt,
                     model ? std::optional<std::string_view>(*model) : std::nullopt);
}

ExifSummary summary_of(const Exiv2::ExifData& exif) {
  return {capture_time_of(exif), position_of(exif), camera_of(exif)};
}

}  // namespace tag_sync_exif_detail

void prepare_exif_reader() {
  // Initialised once, thread-safely, by the first caller.
  static const bool prepared = [] {
    // These settings are global to exiv2, so they silence its log for the whole process.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    return true;
  }();
  (void)prepared;
}

ExifSummary extract_exif_summary(std::span<const std::uint8_t> image) {
  return exif_summary_of_block(exif_block::summary_block(image));
}

ExifSummary exif_summary_of_block(std::span<const std::uint8_t> block) {
  using namespace tag_sync_exif_detail;
  prepare_exif_reader();
  // exiv2 reads no fields from nothing, and takes a size of 32 bits.
  if (block.empty() || block.size() > UINT32_MAX) return {};
  Exiv2::ExifData exif;
  try {
    // The size test above keeps this cast from losing bits.
    Exiv2::ExifParser::decode(exif, block.data(), static_cast<std::uint32_t>(block.size()));
  } catch (const Exiv2::AnyError&) {
    // Only exiv2's own errors end here. Others pass up to guarded_summary in the capture, which
    // turns them into an audited failure instead of an empty summary.
    return {};  // EXIF data exiv2 refuses: no fields
  }
  return summary_of(exif);
}

std::optional<std::string> exif_ascii_field(const Exiv2::ExifData& exif, ExifTag tag) {
  using namespace tag_sync_exif_detail;
  const Exiv2::Exifdatum* field = find_field(exif, tag);
  if (!field || field->typeId() != Exiv2::asciiString) return std::nullopt;
  const auto* text = dynamic_cast<const Exiv2::StringValueBase*>(&field->value());
  if (!text || text->value_.empty()) return std::nullopt;
  const std::string& raw = text->value_;
  // Without a NUL, find gives npos and the whole value is kept. A value that starts with a NUL
  // gives an empty string, not nothing, so callers must cope with empty text.
  return raw.substr(0, raw.find('\0'));
}

std::optional<double> exif_gps_coordinate(const Exiv2::ExifData& exif, ExifTag value_tag,
                                          ExifTag ref_tag, char positive, char negative,
                                          double limit) {
  using namespace tag_sync_exif_detail;
  const std::optional<int> sign = reference_sign(exif, ref_tag, positive, negative);
  if (!sign) return std::nullopt;
  const Exiv2::Exifdatum* field = find_field(exif, value_tag);
  if (!field) return std::nullopt;
  const std::optional<double> degrees = degrees_of(*field);
  if (!degrees) return std::nullopt;
  const double coordinate = *sign * *degrees;
  // The limit itself is allowed: 90 passes as a latitude, anything above it does not.
  if (!std::isfinite(coordinate) || std::fabs(coordinate) > limit) return std::nullopt;
  return coordinate;
}

std::optional<CaptureTime> parse_capture_time(std::string_view date_time,
                                              std::optional<std::string_view> offset) {
  using namespace tag_sync_exif_detail;
  const std::optional<CivilTime> t = parse_exif_date_time(date_time);
  // The date must be known to be real before the conversion to days below, which has no dependable
  // result for a month such as 13.
  if (!t || !is_real_time(*t)) return std::nullopt;
  // A malformed offset counts the same as a missing one: the time is then taken as already being
  // UTC.
  const std::optional<std::int64_t> east_minutes =
      offset ? parse_exif_offset(*offset) : std::nullopt;
  const std::int64_t as_utc =
      std::chrono::sys_days{date_of(*t)}.time_since_epoch().count() * 86400 + t->hour * 3600 +
      t->minute * 60 + t->second;
  // East of UTC the local clock is ahead, so the offset is subtracted: 2021:06:01 12:00:00 with
  // +02:00 is 1622548800 - 7200 = 1622541600, or 10:00:00Z.
  const std::int64_t secs = as_utc - east_minutes.value_or(0) * 60;
  // Tested after the offset is applied, so 1970:01:01 01:00:00 with +01:00 gives 0 and is refused.
  if (secs <= 0) return std::nullopt;
  return CaptureTime{iso8601_utc(civil_from_seconds(secs)), static_cast<double>(secs)};
}

std::optional<std::string> camera_text(std::optional<std::string_view> make,
                                       std::optional<std::string_view> model) {
  using namespace tag_sync_exif_detail;
  const std::optional<std::string> maker = clean_camera_part(make);
  const std::optional<std::string> name = clean_camera_part(model);
  std::string camera;
  if (maker && name) {
    // Avoids naming the maker twice, whatever the case: "ACME" and "Acme X1" give "Acme X1", while
    // "ACME" and "X1" give "ACME X1".
    camera = unicode_lower(*name).starts_with(unicode_lower(*maker)) ? *name : *maker + " " + *name;
  } else if (maker || name) {
    camera = maker ? *maker : *name;
  } else {
    return std::nullopt;
  }
  // The limit covers the joined text, so a long make leaves less room for the model.
  return first_chars(camera, kMaxCameraChars);
}

}  // namespace qm::tag_sync
