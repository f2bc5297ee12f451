// The EXIF block of a picture: the TIFF-structured bytes of its EXIF data,
// found by walking the container's own framing (image_container.h), so that
// the EXIF library is never handed a whole file with its XMP, IPTC,
// Photoshop or ICC data, which it parses at a cost far above the file's size.
//
// A picture gives one block, the first its container holds (the other
// readers of these files take that one too): however many a file carries,
// a picture costs what one block of at most kMaxBlockBytes costs (a TIFF
// file, which is its own block, aside), and a damaged later block never
// hides a good first one.
//
// The library is not handed that block either, but one rebuilt from it
// (prune_to_summary_fields) that holds only the fields the photo summary
// reads, with the values the library reads from the whole block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::exif_block {

// The most EXIF bytes kept from a picture that is not itself a TIFF file: a
// JPEG's EXIF segment holds 64 KiB at most, and the other containers carry
// the same blocks.
inline constexpr std::size_t kMaxBlockBytes = std::size_t{1} << 20;

// The most values a rebuilt field other than a text keeps: a GPS coordinate
// has three, and one with more is refused whatever their number.
inline constexpr std::uint32_t kMaxKeptValues = 16;

// The most bytes kept of the camera's make or of its model: the camera text
// the summary makes of them holds at most 1,000 characters, none longer
// than 4 bytes, so a longer text gives that same camera text (unless it
// begins with more than this of blanks and control characters, which the
// camera text leaves out).
inline constexpr std::size_t kMaxCameraTextBytes = 4096;

// A block as found: bytes of the picture, or bytes decoded from it (a PNG
// text profile, a HEIF item's extents).
struct Block {
  std::span<const std::uint8_t> in_place;
  std::vector<std::uint8_t> decoded;
  std::span<const std::uint8_t> bytes() const { return decoded.empty() ? in_place : decoded; }
};

// The picture's EXIF block: a JPEG's first Exif APP1 segment before the
// scan; a PNG's first eXIf chunk or text chunk (tEXt, zTXt, iTXt) holding a
// "Raw profile type exif" or "Raw profile type APP1", whichever comes first;
// a WebP's first EXIF chunk holding a TIFF header; the Exif item of a HEIF
// or AVIF file's meta box; a TIFF file itself. Nothing for a picture of
// another kind, one without EXIF, or one damaged before its block.
std::optional<Block> find_exif_block(std::span<const std::uint8_t> image);

// The parts of the walk, each over one container (the picture's whole bytes).
std::optional<Block> jpeg_exif_block(std::span<const std::uint8_t> image);
std::optional<Block> png_exif_block(std::span<const std::uint8_t> image);
std::optional<Block> webp_exif_block(std::span<const std::uint8_t> image);
std::optional<Block> heif_exif_block(std::span<const std::uint8_t> image);

// A TIFF block holding only what the photo summary reads of `block`: in its
// first directory Make and Model, in the Exif directory DateTimeOriginal,
// DateTimeDigitized and their offsets, in the GPS directory the latitude,
// the longitude and their references. Each is the field the EXIF library
// (exiv2 0.27) answers for its tag when it reads `block` whole, with the
// value the library reads: the first entry of the tag that it reads, in
// the directories it reads, in the order it reads them (it follows the
// Exif, GPS, interoperability and sub-image pointers of type LONG, SLONG or
// IFD, reads no directory twice nor one of more than 256 entries, skips an
// entry of 2^28 values or more and empties one whose value lies outside the
// block). A text keeps its bytes up to its first NUL, and at most what the
// summary reads of it: 20 bytes of a date, 7 of an offset, 2 of a GPS
// reference, kMaxCameraTextBytes of the make or the model. Any other value
// keeps at most kMaxKeptValues values. Nothing
// when the block is no TIFF structure or holds none of those fields.
//
// The one structure not followed is a maker note: the library reads a
// known maker's note as directories of its own, and a later Exif or GPS
// directory placed where one of those begins is read by the prune and not
// by the library.
std::vector<std::uint8_t> prune_to_summary_fields(std::span<const std::uint8_t> block);

// What the photo capture hands the EXIF library: the picture's block
// pruned; empty when it has none.
std::vector<std::uint8_t> summary_block(std::span<const std::uint8_t> image);

}  // namespace qm::exif_block
