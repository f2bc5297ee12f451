// Image header reader: tells PNG, JPEG, GIF, WebP and HEIF (with the
// compression of a HEIF container) apart from the leading bytes of a file,
// and reads their pixel width and height from the same bytes. A few other
// formats (BMP, TIFF) are recognised only so that they can be refused by
// type. Nothing here decodes pixels; every read is bounds-checked, so any
// byte sequence is safe to hand in. JPEG segments, PNG and WebP chunks and
// HEIF boxes are walked as the EXIF block finder walks them
// (image_container.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm {

enum class ImageFormat { Png, Jpeg, Gif, WebP, Heif, Bmp, Tiff };

// What a HEIF container's images are compressed with, from its brands.
enum class HeifCompression { Unknown, Hevc, Av1, Jpeg };

struct ImageType {
  ImageFormat format;
  HeifCompression compression = HeifCompression::Unknown;  // meaningful for Heif only
  friend bool operator==(const ImageType&, const ImageType&) = default;
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

namespace image_header {

// The format of the image the bytes start with; nothing when none is known.
std::optional<ImageType> read_type(std::span<const std::uint8_t> bytes);
std::optional<ImageType> read_type(std::string_view bytes);

// The intrinsic pixel size recorded in the leading bytes; nothing when the
// format is unknown, the size lies beyond the bytes given, or the header is
// malformed. BMP is read too; TIFF is not.
std::optional<ImageSize> read_size(std::span<const std::uint8_t> bytes);
std::optional<ImageSize> read_size(std::string_view bytes);

}  // namespace image_header
}  // namespace qm
