#include "svc-file/image_header.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "svc-file/image_container.h"

namespace qm {
namespace image_header_detail {

using Bytes = std::span<const std::uint8_t>;

// True when `n` bytes from `off` lie inside `b`.
bool has(Bytes b, std::size_t off, std::size_t n) { return off <= b.size() && n <= b.size() - off; }

bool starts_with_at(Bytes b, std::size_t off, std::string_view text) {
  return has(b, off, text.size()) && std::memcmp(b.data() + off, text.data(), text.size()) == 0;
}

std::uint32_t be16(Bytes b, std::size_t off) { return image_container::read_be(b, off, 2); }
std::uint32_t be24(Bytes b, std::size_t off) { return image_container::read_be(b, off, 3); }
std::uint32_t be32(Bytes b, std::size_t off) { return image_container::read_be(b, off, 4); }
std::uint32_t le16(Bytes b, std::size_t off) { return image_container::read_le(b, off, 2); }
std::uint32_t le24(Bytes b, std::size_t off) { return image_container::read_le(b, off, 3); }
std::uint32_t le32(Bytes b, std::size_t off) { return image_container::read_le(b, off, 4); }

// ---- PNG: signature, then the IHDR chunk with width and height.

using image_container::kPngSignature;

std::optional<ImageSize> png_size(Bytes b) {
  const auto ihdr = image_container::PngChunks(b).next();
  if (!ihdr || ihdr->type != "IHDR" || ihdr->data.size() < 8) return std::nullopt;
  return ImageSize{be32(ihdr->data, 0), be32(ihdr->data, 4)};
}

// ---- JPEG: walk the marker segments up to the first start-of-frame.

bool is_start_of_frame(std::uint8_t marker) {
  // C0 to CF are frame markers except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Image data or the end before any frame header: no size.
std::optional<ImageSize> jpeg_size(Bytes b) {
  image_container::JpegSegments segments(b);
  while (const auto segment = segments.next()) {
    if (!is_start_of_frame(segment->marker)) continue;
    // precision, height, width
    if (segment->body.size() < 5) return std::nullopt;
    return ImageSize{be16(segment->body, 3), be16(segment->body, 1)};
  }
  return std::nullopt;
}

// ---- GIF: the logical screen size follows the signature.

std::optional<ImageSize> gif_size(Bytes b) {
  if (!has(b, 6, 4)) return std::nullopt;
  return ImageSize{le16(b, 6), le16(b, 8)};
}

// ---- WebP: a RIFF container whose first chunk is VP8, VP8L or VP8X.

std::optional<ImageSize> webp_size(Bytes b) {
  const auto first = image_container::RiffChunks(b).next();
  if (!first) return std::nullopt;
  const Bytes p = first->payload;
  if (first->fourcc == "VP8 ") {
    // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
    if (p.size() < 10 || p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A) return std::nullopt;
    return ImageSize{le16(p, 6) & 0x3FFF, le16(p, 8) & 0x3FFF};
  }
  if (first->fourcc == "VP8L") {
    // Signature byte 0x2f, then width - 1 and height - 1 in 14 bits each.
    if (p.size() < 5 || p[0] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(p, 1);
    return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (first->fourcc == "VP8X") {
    // Flags (4 bytes), then canvas width - 1 and height - 1 in 24 bits each.
    if (p.size() < 10) return std::nullopt;
    return ImageSize{le24(p, 4) + 1, le24(p, 7) + 1};
  }
  return std::nullopt;
}

// ---- HEIF: ISO base media boxes.

using image_container::Box;

std::optional<Box> find_box(Bytes range, std::string_view type) {
  image_container::Boxes boxes(range);
  while (auto box = boxes.next()) {
    if (box->type == type) return box;
  }
  return std::nullopt;
}

// Full boxes start their body with a version byte and 24 bits of flags.
constexpr std::size_t kFullBoxHeader = 4;

constexpr std::array<std::string_view, 2> kAv1Brands = {"avif", "avis"};
constexpr std::array<std::string_view, 8> kHevcBrands = {"heic", "heix", "heim", "heis",
                                                         "hevc", "hevx", "hevm", "hevs"};
constexpr std::array<std::string_view, 2> kJpegBrands = {"jpeg", "jpgs"};
constexpr std::array<std::string_view, 4> kGenericHeifBrands = {"mif1", "msf1", "mif2", "miaf"};

template <std::size_t N>
bool brand_in(std::string_view brand, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), brand) != set.end();
}

std::optional<HeifCompression> compression_of_brand(std::string_view brand) {
  if (brand_in(brand, kAv1Brands)) return HeifCompression::Av1;
  if (brand_in(brand, kHevcBrands)) return HeifCompression::Hevc;
  if (brand_in(brand, kJpegBrands)) return HeifCompression::Jpeg;
  if (brand_in(brand, kGenericHeifBrands)) return HeifCompression::Unknown;
  return std::nullopt;
}

std::string_view brand_at(Bytes b, std::size_t off) {
  return std::string_view(reinterpret_cast<const char*>(b.data() + off), 4);
}

// A HEIF file opens with an `ftyp` box whose major brand, or failing that a
// compatible brand, names the compression; a generic HEIF major brand (mif1
// and the like) defers to the compatible brands.
std::optional<ImageType> heif_type(Bytes b) {
  if (!has(b, 0, 16) || !starts_with_at(b, 4, image_container::kIsoFileType)) return std::nullopt;
  const std::size_t box_end = std::min<std::size_t>(be32(b, 0), b.size());
  if (box_end < 16) return std::nullopt;
  const auto major = compression_of_brand(brand_at(b, 8));
  if (major && *major != HeifCompression::Unknown) return ImageType{ImageFormat::Heif, *major};
  bool heif = major.has_value();
  HeifCompression compression = HeifCompression::Unknown;
  for (std::size_t off = 16; off + 4 <= box_end; off += 4) {
    const auto c = compression_of_brand(brand_at(b, off));
    if (!c) continue;
    heif = true;
    if (compression == HeifCompression::Unknown) compression = *c;
  }
  if (!heif) return std::nullopt;
  return ImageType{ImageFormat::Heif, compression};
}

std::optional<ImageSize> ispe_size(const Box& ispe) {
  if (ispe.body.size() < kFullBoxHeader + 8) return std::nullopt;
  return ImageSize{be32(ispe.body, 4), be32(ispe.body, 8)};
}

std::optional<std::uint32_t> primary_item_id(Bytes meta_children) {
  auto pitm = find_box(meta_children, "pitm");
  if (!pitm || pitm->body.size() < kFullBoxHeader) return std::nullopt;
  const bool wide = pitm->body[0] != 0;
  if (pitm->body.size() < kFullBoxHeader + (wide ? 4 : 2)) return std::nullopt;
  return wide ? be32(pitm->body, kFullBoxHeader) : be16(pitm->body, kFullBoxHeader);
}

// The 1-based property indexes that `ipma` associates with `item`.
std::vector<std::uint32_t> item_properties(const Box& ipma, std::uint32_t item) {
  std::vector<std::uint32_t> out;
  const Bytes b = ipma.body;
  if (b.size() < kFullBoxHeader + 4) return out;
  const std::uint8_t version = b[0];
  const bool wide_index = (be24(b, 1) & 1) != 0;
  std::size_t p = kFullBoxHeader;
  const std::uint32_t entries = be32(b, p);
  p += 4;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::size_t id_len = version < 1 ? 2 : 4;
    if (p + id_len + 1 > b.size()) break;
    const std::uint32_t id = version < 1 ? be16(b, p) : be32(b, p);
    p += id_len;
    const std::uint8_t count = b[p++];
    for (std::uint8_t a = 0; a < count; ++a) {
      const std::size_t len = wide_index ? 2 : 1;
      if (p + len > b.size()) return out;
      const std::uint32_t index = wide_index ? (be16(b, p) & 0x7FFF) : (b[p] & 0x7F);
      p += len;
      if (id == item) out.push_back(index);
    }
    if (id == item) return out;
  }
  return out;
}

// The size of the primary item, from the `ispe` property that `ipma`
// associates with it. A grid image's tiles carry their own, smaller `ispe`,
// so only the primary item's counts; a file whose primary item cannot be
// followed within the bytes given has no size.
std::optional<ImageSize> heif_size(Bytes b) {
  auto meta = find_box(b, "meta");
  if (!meta || meta->body.size() < kFullBoxHeader) return std::nullopt;
  const Bytes children = meta->body.subspan(kFullBoxHeader);
  const auto primary = primary_item_id(children);
  auto iprp = find_box(children, "iprp");
  if (!primary || !iprp) return std::nullopt;
  auto ipco = find_box(iprp->body, "ipco");
  auto ipma = find_box(iprp->body, "ipma");
  if (!ipco || !ipma) return std::nullopt;

  std::vector<Box> properties;
  image_container::Boxes boxes(ipco->body);
  while (auto box = boxes.next()) properties.push_back(*box);

  for (const std::uint32_t index : item_properties(*ipma, *primary)) {
    if (index == 0 || index > properties.size()) continue;
    const Box& prop = properties[index - 1];
    if (prop.type == "ispe") return ispe_size(prop);
  }
  return std::nullopt;
}

// ---- BMP: file header, then an information header of a known length.

bool is_bmp(Bytes b) {
  if (!starts_with_at(b, 0, "BM") || !has(b, 14, 4)) return false;
  switch (le32(b, 14)) {
    case 12:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
      return true;
    default:
      return false;
  }
}

std::optional<ImageSize> bmp_size(Bytes b) {
  if (le32(b, 14) == 12) {
    if (!has(b, 18, 4)) return std::nullopt;
    return ImageSize{le16(b, 18), le16(b, 20)};
  }
  if (!has(b, 18, 8)) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto height = static_cast<std::int32_t>(le32(b, 22));
  if (width < 0 || height == INT32_MIN) return std::nullopt;
  // A negative height marks rows stored top-down.
  return ImageSize{static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height < 0 ? -height : height)};
}

Bytes as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace image_header_detail

namespace image_header {

std::optional<ImageType> read_type(image_header_detail::Bytes b) {
  using namespace image_header_detail;
  if (starts_with_at(b, 0, kPngSignature)) return ImageType{ImageFormat::Png};
  // The start of image, then the first marker's 0xFF.
  if (starts_with_at(b, 0, image_container::kJpegStartOfImage) && has(b, 2, 1) && b[2] == 0xFF) {
    return ImageType{ImageFormat::Jpeg};
  }
  if (starts_with_at(b, 0, "GIF87a") || starts_with_at(b, 0, "GIF89a")) {
    return ImageType{ImageFormat::Gif};
  }
  if (image_container::is_webp(b)) {
    return ImageType{ImageFormat::WebP};
  }
  if (auto heif = heif_type(b)) return heif;
  if (is_bmp(b)) return ImageType{ImageFormat::Bmp};
  if (image_container::is_tiff(b)) {
    return ImageType{ImageFormat::Tiff};
  }
  return std::nullopt;
}

std::optional<ImageType> read_type(std::string_view bytes) {
  using namespace image_header_detail;
  return read_type(as_bytes(bytes));
}

std::optional<ImageSize> read_size(image_header_detail::Bytes b) {
  using namespace image_header_detail;
  const auto type = read_type(b);
  if (!type) return std::nullopt;
  switch (type->format) {
    case ImageFormat::Png:
      return png_size(b);
    case ImageFormat::Jpeg:
      return jpeg_size(b);
    case ImageFormat::Gif:
      return gif_size(b);
    case ImageFormat::WebP:
      return webp_size(b);
    case ImageFormat::Heif:
      return heif_size(b);
    case ImageFormat::Bmp:
      return bmp_size(b);
    case ImageFormat::Tiff:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ImageSize> read_size(std::string_view bytes) {
  using namespace image_header_detail;
  return read_size(as_bytes(bytes));
}

}  // namespace image_header
}  // namespace qm
