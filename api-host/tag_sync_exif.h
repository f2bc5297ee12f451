// The photo data read from a new picture's EXIF block: when it was taken
// (DateTimeOriginal, else DateTimeDigitized, with their offsets), where (the
// GPS latitude and longitude) and with which camera (Make and Model).
//
// The picture's one EXIF block is found by our own walk of its container
// and pruned to the summary's fields (svc-file/exif_block.h); only that
// pruned block is handed to exiv2's EXIF parser, so the cost follows the
// file's size. Only the fields of the primary image count, and only their
// raw values: the stored value type, the first text of an ASCII value, the
// unsigned rationals of a GPS coordinate; never exiv2's interpreted
// strings. An image without an EXIF block, or one exiv2 refuses, gives an
// empty summary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Exiv2 {
class ExifData;
}

namespace qm::tag_sync {

// The most characters of the camera text.
inline constexpr std::size_t kMaxCameraChars = 1000;

struct CaptureTime {
  std::string iso8601;  // "2021-06-01T10:00:00Z", always UTC
  double epoch_secs = 0;
  friend bool operator==(const CaptureTime&, const CaptureTime&) = default;
};

struct GeoPosition {
  double lat = 0;  // degrees, south negative
  double lon = 0;  // degrees, west negative
  friend bool operator==(const GeoPosition&, const GeoPosition&) = default;
};

struct ExifSummary {
  std::optional<CaptureTime> capture;
  std::optional<GeoPosition> position;
  std::optional<std::string> camera;  // at most kMaxCameraChars characters
  friend bool operator==(const ExifSummary&, const ExifSummary&) = default;
};

// One field of the primary image: the exiv2 group ("Image" for IFD0,
// "Photo" for the Exif IFD, "GPSInfo") and the tag number.
struct ExifTag {
  std::string_view group;
  std::uint16_t tag;
};

// The reader's one-time set-up (exiv2's log muted).
// Runs once per process whoever calls it first; the program calls it at
// start-up, before any thread reads a picture, and every extraction calls it
// again (then it does nothing).
void prepare_exif_reader();

// The summary of the image's bytes: the fields of its EXIF block. A block
// exiv2 refuses (its AnyError) gives an empty summary. Any other exception
// (memory exhausted, a fault of the reader) leaves this function: the
// caller guards it.
ExifSummary extract_exif_summary(std::span<const std::uint8_t> image);

// The summary of a TIFF-structured EXIF block as exiv2 reads it, the block
// handed over as it is (extract_exif_summary hands over the pruned one).
// The same answers as extract_exif_summary for what exiv2 refuses.
ExifSummary exif_summary_of_block(std::span<const std::uint8_t> block);

// The first text of an ASCII field, when the field is present, stored with
// the ASCII type and holds at least one text; its raw bytes up to the first
// NUL.
std::optional<std::string> exif_ascii_field(const Exiv2::ExifData& exif, ExifTag tag);

// A GPS coordinate in signed degrees: the reference field's first letter
// (either case) is `positive` or `negative`, the value holds one to three
// unsigned rationals none of which has a zero denominator, and the result is
// finite and at most `limit` in absolute value. Nothing otherwise.
std::optional<double> exif_gps_coordinate(const Exiv2::ExifData& exif, ExifTag value_tag,
                                          ExifTag ref_tag, char positive, char negative,
                                          double limit);

// The parts of the extraction, each over the texts already read.

// An EXIF date-time "YYYY:MM:DD HH:MM:SS" with an optional offset "+HH:MM"
// east of UTC: the instant, when it is a real date and time after the epoch.
std::optional<CaptureTime> parse_capture_time(std::string_view date_time,
                                              std::optional<std::string_view> offset);

// The camera text of a make and a model as stored (raw bytes).
std::optional<std::string> camera_text(std::optional<std::string_view> make,
                                       std::optional<std::string_view> model);

}  // namespace qm::tag_sync
