// The framing of picture files, walked one element at a time: a JPEG's
// marker segments, a PNG's chunks, a RIFF file's chunks (WebP) and the boxes
// of an ISO base media file (HEIF, AVIF). The image header reader and the
// EXIF block finder both walk their files here, so that both read the same
// elements from the same bytes.
//
// A walker reads each byte of the framing once and never what an element
// holds; it hands the elements out in file order. An element whose declared
// size runs past the bytes given comes out cut to them, marked not whole,
// and ends the walk; so does framing that makes no sense (a JPEG length
// below 2, a box smaller than its own header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm::image_container {

using Bytes = std::span<const std::uint8_t>;

// Unsigned numbers of `width` bytes (at most 4) at `at`, which the caller
// has checked lie inside `bytes`.
std::uint32_t read_be(Bytes bytes, std::size_t at, std::size_t width);
std::uint32_t read_le(Bytes bytes, std::size_t at, std::size_t width);

// Whether `bytes` start with `prefix`, byte for byte.
bool starts_with(Bytes bytes, std::string_view prefix);

// ---- signatures ----

// What each kind of picture file starts with, written once for the image
// header reader and the EXIF block finder.
inline constexpr std::string_view kJpegStartOfImage("\xFF\xD8", 2);
inline constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
inline constexpr std::string_view kRiffTag = "RIFF";
inline constexpr std::string_view kWebpForm = "WEBP";  // at byte 8, after the RIFF size
inline constexpr std::string_view kTiffLittleEndian("II*\0", 4);
inline constexpr std::string_view kTiffBigEndian("MM\0*", 4);
inline constexpr std::string_view kIsoFileType = "ftyp";  // at byte 4: HEIF, AVIF

bool is_png(Bytes file);
// A RIFF file of the WebP form.
bool is_webp(Bytes file);
// A TIFF header of either byte order.
bool is_tiff(Bytes file);

// ---- JPEG ----

// Whether a marker is followed by a two-byte length: every marker but TEM
// (0x01), the restart markers (0xD0 to 0xD7), the start and the end of the
// image (0xD8, 0xD9), which stand alone (ITU T.81, B.1.1.3).
bool jpeg_marker_has_length(std::uint8_t marker);

struct JpegSegment {
  std::uint8_t marker;
  Bytes body;  // after the length
  bool whole;
};

// The marker segments of a JPEG file after its start of image, up to its
// first start of scan or end of image (neither handed out). Markers that
// stand alone are passed over, as are fill bytes before a marker and any
// bytes between segments that are not a marker.
class JpegSegments {
 public:
  explicit JpegSegments(Bytes file) : file_(file) {}
  std::optional<JpegSegment> next();

 private:
  Bytes file_;
  std::size_t pos_ = 2;  // after the start of image
  bool done_ = false;
};

// ---- PNG ----

struct PngChunk {
  std::string_view type;
  Bytes data;  // without the checksum after it, which is not checked
  bool whole;  // the data lie inside the file
};

// The chunks of a PNG file after its signature.
class PngChunks {
 public:
  explicit PngChunks(Bytes file) : file_(file) {}
  std::optional<PngChunk> next();

 private:
  Bytes file_;
  std::size_t pos_ = 8;
  bool done_ = false;
};

// ---- RIFF (WebP) ----

struct RiffChunk {
  std::string_view fourcc;
  Bytes payload;
  bool whole;
};

// The chunks of a RIFF file after its header ("RIFF", the size, the form
// type), each padded to an even size.
class RiffChunks {
 public:
  explicit RiffChunks(Bytes file) : file_(file) {}
  std::optional<RiffChunk> next();

 private:
  Bytes file_;
  std::size_t pos_ = 12;
  bool done_ = false;
};

// ---- ISO base media boxes (HEIF, AVIF) ----

struct Box {
  std::string_view type;
  Bytes body;  // after the header (the 64-bit size included)
  bool whole;
};

// The boxes laid one after another in `range` (a file, or a box's body or
// part of it): a size of 0 runs to the end of the range, a size of 1 is
// followed by the 64-bit size.
class Boxes {
 public:
  explicit Boxes(Bytes range) : range_(range) {}
  std::optional<Box> next();

 private:
  Bytes range_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace qm::image_container
