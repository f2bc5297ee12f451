#include "api-host/tag_sync_exif_block.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace qm::tag_sync {

namespace tag_sync_exif_block_detail {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::uint32_t be16(Bytes bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t le32(Bytes bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

ExifBlock copy_of(Bytes bytes) {
  const Bytes kept = bytes.first(std::min(bytes.size(), kMaxExifBlockBytes));
  return {{kept.begin(), kept.end()}};
}

// ---- JPEG ----

// Markers followed by a length: the frame headers, the application segments,
// the tables and the comment. Any other marker stands alone.
bool jpeg_marker_has_length(std::uint8_t marker) {
  return (marker >= 0xC0 && marker <= 0xCF) || (marker >= 0xE0 && marker <= 0xEF) ||
         marker == 0xDB || marker == 0xDD || marker == 0xFE;
}

// ---- WebP ----

// Where the TIFF header starts in an EXIF chunk: after an "Exif\0\0"
// prefix, or else at the first "II*" or "MM\0*" (some writers put other
// bytes first).
std::size_t webp_tiff_start(Bytes payload) {
  std::size_t skip = starts_with(payload, std::string_view("Exif\0\0", 6)) ? 6 : 0;
  const Bytes rest = payload.subspan(skip);
  if (starts_with(rest, "II*") || starts_with(rest, std::string_view("MM\0*", 4))) return skip;
  for (const std::string_view header : {std::string_view("II*"), std::string_view("MM\0*", 4)}) {
    const auto found =
        std::search(payload.begin(), payload.end(), header.begin(), header.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (found != payload.end()) return static_cast<std::size_t>(found - payload.begin());
  }
  return payload.size();
}

bool is_exif_fourcc(Bytes fourcc) {
  static constexpr std::string_view kExif = "EXIF";
  for (std::size_t i = 0; i < kExif.size(); ++i) {
    if (std::toupper(fourcc[i]) != kExif[i]) return false;
  }
  return true;
}

// ---- TIFF ----

bool is_tiff(Bytes bytes) {
  return starts_with(bytes, std::string_view("II*\0", 4)) ||
         starts_with(bytes, std::string_view("MM\0*", 4));
}

// Keeps the first kMaxExifBlockBytes of the blocks, in order; a TIFF file
// is one block, whole.
void cap_total(std::vector<ExifBlock>& blocks) {
  std::size_t room = kMaxExifBlockBytes;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (room == 0) {
      blocks.resize(i);
      return;
    }
    if (blocks[i].bytes.size() > room) blocks[i].bytes.resize(room);
    room -= blocks[i].bytes.size();
  }
}

}  // namespace tag_sync_exif_block_detail

std::vector<ExifBlock> jpeg_exif_blocks(std::span<const std::uint8_t> image) {
  using namespace tag_sync_exif_block_detail;
  std::size_t pos = 2;  // after the start of image
  while (pos < image.size()) {
    // Bytes between segments are skipped, as are fill bytes before a marker.
    while (pos < image.size() && image[pos] != 0xFF) ++pos;
    while (pos < image.size() && image[pos] == 0xFF) ++pos;
    if (pos >= image.size()) break;
    const std::uint8_t marker = image[pos++];
    if (marker == 0xDA || marker == 0xD9) break;  // the scan, or the end of the image
    if (!jpeg_marker_has_length(marker)) continue;
    if (pos + 2 > image.size()) break;
    const std::size_t length = be16(image, pos);
    if (length < 2 || length > image.size() - pos) break;
    const Bytes body = image.subspan(pos + 2, length - 2);
    if (marker == 0xE1 && starts_with(body, std::string_view("Exif\0\0", 6))) {
      return {copy_of(body.subspan(6))};  // only the first such segment counts
    }
    pos += length;
  }
  return {};
}

std::vector<ExifBlock> webp_exif_blocks(std::span<const std::uint8_t> image) {
  using namespace tag_sync_exif_block_detail;
  std::vector<ExifBlock> blocks;
  std::size_t kept = 0;  // the bytes of the blocks so far
  std::size_t pos = 12;  // after "RIFF", the size and "WEBP"
  while (pos + 8 <= image.size() && kept < kMaxExifBlockBytes) {
    const std::size_t size = le32(image, pos + 4);
    const std::size_t body = pos + 8;
    if (size > image.size() - body) break;
    if (is_exif_fourcc(image.subspan(pos, 4))) {
      const Bytes payload = image.subspan(body, size);
      const std::size_t start = webp_tiff_start(payload);
      if (start < payload.size()) {
        blocks.push_back(copy_of(payload.subspan(start)));
        kept += blocks.back().bytes.size();
      }
    }
    pos = body + size + (size & 1);  // chunks are padded to an even size
  }
  return blocks;
}

std::vector<ExifBlock> find_exif_blocks(std::span<const std::uint8_t> image) {
  using namespace tag_sync_exif_block_detail;
  std::vector<ExifBlock> blocks;
  if (starts_with(image, "\xFF\xD8")) {
    blocks = jpeg_exif_blocks(image);
  } else if (starts_with(image, "\x89PNG\r\n\x1A\n")) {
    blocks = png_exif_blocks(image);
  } else if (starts_with(image, "RIFF") && image.size() >= 12 &&
             starts_with(image.subspan(8), "WEBP")) {
    blocks = webp_exif_blocks(image);
  } else if (image.size() >= 8 && starts_with(image.subspan(4), "ftyp")) {
    blocks = heif_exif_blocks(image);
  } else if (is_tiff(image)) {
    blocks.push_back({{image.begin(), image.end()}});
  }
  if (!is_tiff(image)) cap_total(blocks);
  for (ExifBlock& block : blocks) prune_to_summary_fields(block.bytes);
  return blocks;
}

}  // namespace qm::tag_sync
