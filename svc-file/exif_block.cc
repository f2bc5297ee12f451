/*
 * Finds the Exif data inside an image and reduces it to summary fields. find_exif_block() picks a
 * container format by its leading bytes, and the JPEG and WebP readers here walk segments or
 * chunks until one holds a usable block. summary_block() runs that search and prunes what it
 * finds.
 */
#include "svc-file/exif_block.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "svc-file/image_container.h"

namespace qm::exif_block {

namespace exif_block_detail {

using Bytes = std::span<const std::uint8_t>;
using image_container::starts_with;

// Clamping to the span's size matters because first() is undefined for a count beyond the end.
Block first_bytes_of(Bytes bytes) {
  return {bytes.first(std::min(bytes.size(), kMaxBlockBytes)), {}};
}

// The explicit length keeps both NULs; a view built from the pointer alone would stop after 4
// characters.
constexpr std::string_view kExifHeader("Exif\0\0", 6);

// ---- WebP ----

// Where the TIFF header starts in an EXIF chunk: after an "Exif\0\0"
// prefix, or else at the first "II*" or "MM\0*" (some writers put other
// bytes first).
std::size_t webp_tiff_start(Bytes payload) {
  std::size_t skip = starts_with(payload, kExifHeader) ? kExifHeader.size() : 0;
  const Bytes rest = payload.subspan(skip);
  // "II*" without its fourth byte, as such writers have it.
  const std::string_view little = image_container::kTiffLittleEndian.substr(0, 3);
  const std::string_view big = image_container::kTiffBigEndian;
  if (starts_with(rest, little) || starts_with(rest, big)) return skip;
  // The search covers the whole payload, and "II*" is tried first, so an "II*" at byte 40 wins
  // over an "MM\0*" at byte 10.
  for (const std::string_view header : {little, big}) {
    const auto found =
        std::search(payload.begin(), payload.end(), header.begin(), header.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (found != payload.end()) return static_cast<std::size_t>(found - payload.begin());
  }
  // The payload's size means no header was found; webp_exif_block() tests for it.
  return payload.size();
}

// Ignores case, and needs at least 4 characters in `fourcc`. The cast is there because toupper()
// is undefined for negative char values.
bool is_exif_fourcc(std::string_view fourcc) {
  static constexpr std::string_view kExif = "EXIF";
  for (std::size_t i = 0; i < kExif.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(fourcc[i])) != kExif[i]) return false;
  }
  return true;
}

}  // namespace exif_block_detail

std::optional<Block> jpeg_exif_block(std::span<const std::uint8_t> image) {
  using namespace exif_block_detail;
  image_container::JpegSegments segments(image);
  while (const auto segment = segments.next()) {
    if (!segment->whole) break;
    // The marker alone is not enough, since APP1 segments also carry XMP.
    if (segment->marker == 0xE1 && starts_with(segment->body, kExifHeader)) {
      return first_bytes_of(segment->body.subspan(kExifHeader.size()));
    }
  }
  return std::nullopt;
}

std::optional<Block> webp_exif_block(std::span<const std::uint8_t> image) {
  using namespace exif_block_detail;
  image_container::RiffChunks chunks(image);
  while (const auto chunk = chunks.next()) {
    if (!chunk->whole) break;
    if (!is_exif_fourcc(chunk->fourcc)) continue;
    const std::size_t start = webp_tiff_start(chunk->payload);
    // A chunk without a TIFF header is passed over, and the loop goes on to the next one.
    if (start < chunk->payload.size()) return first_bytes_of(chunk->payload.subspan(start));
  }
  return std::nullopt;
}

std::optional<Block> find_exif_block(std::span<const std::uint8_t> image) {
  using namespace exif_block_detail;
  using namespace image_container;
  if (starts_with(image, kJpegStartOfImage)) return jpeg_exif_block(image);
  if (is_png(image)) return png_exif_block(image);
  if (is_webp(image)) return webp_exif_block(image);
  // An ISO media file starts with a 4-byte box size, so its type is compared at offset 4; the size
  // check keeps subspan(4) in range.
  if (image.size() >= 8 && starts_with(image.subspan(4), kIsoFileType)) {
    return heif_exif_block(image);
  }
  // A TIFF file is itself the block and is returned whole, without the kMaxBlockBytes limit that
  // first_bytes_of() applies.
  if (is_tiff(image)) return Block{image, {}};
  return std::nullopt;
}

std::vector<std::uint8_t> summary_block(std::span<const std::uint8_t> image) {
  const std::optional<Block> block = find_exif_block(image);
  if (!block) return {};
  return prune_to_summary_fields(block->bytes());
}

}  // namespace qm::exif_block
