// The EXIF blocks of a picture: the TIFF-structured bytes of its EXIF data,
// found by walking the container's own framing (JPEG segments, PNG chunks,
// WebP chunks, HEIF boxes; a TIFF file is a block as it stands), so that the
// EXIF library is never handed a whole file with its XMP, IPTC, Photoshop or
// ICC data, which it parses at a cost far above the file's size.
//
// Each walk reads every byte at most a fixed number of times, keeps only the
// blocks it returns (at most kMaxExifBlockBytes in all, a TIFF file aside)
// and never recurses deeper than the HEIF meta box's children. A block is a
// copy pruned to the fields the summary reads (prune_to_summary_fields), so
// the library parses no XMP, IPTC, Photoshop data or maker notes, and copies
// no value it will not be asked for, however many entries name it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::tag_sync {

// The most EXIF bytes kept from a picture that is not itself a TIFF file: a
// JPEG's EXIF segment holds 64 KiB at most, and the other containers carry
// the same blocks.
inline constexpr std::size_t kMaxExifBlockBytes = std::size_t{1} << 20;

// The tag an XMP (0x02BC), IPTC (0x83BB) or Photoshop (0x8649) entry is
// renamed to: a private tag with no decoder.
inline constexpr std::uint16_t kStrippedPacketTag = 0xFFFF;

// The most values a kept field other than a text keeps: a GPS coordinate has
// three, and one with more is refused whatever their number.
inline constexpr std::uint32_t kMaxKeptValues = 16;

struct ExifBlock {
  std::vector<std::uint8_t> bytes;  // a TIFF header, then its directories
  // A PNG text chunk's "Raw profile" block counts only when no block before
  // it gave fields (the way the old PNG readers ranked them).
  bool only_if_none_before = false;
};

// The picture's EXIF blocks in file order: a JPEG's first EXIF APP1 segment
// before the scan; a PNG's eXIf chunks and its text chunks holding a "Raw
// profile type exif" or "Raw profile type APP1" (tEXt, zTXt); a WebP's EXIF chunks; the
// Exif item of a HEIF or AVIF file's meta box; a TIFF file itself. A picture
// of another kind, or without EXIF, has none; a damaged container gives the
// blocks found before the damage.
std::vector<ExifBlock> find_exif_blocks(std::span<const std::uint8_t> image);

// The parts of the walk, each over one container (the picture's whole bytes).
std::vector<ExifBlock> jpeg_exif_blocks(std::span<const std::uint8_t> image);
std::vector<ExifBlock> png_exif_blocks(std::span<const std::uint8_t> image);
std::vector<ExifBlock> webp_exif_blocks(std::span<const std::uint8_t> image);
std::vector<ExifBlock> heif_exif_blocks(std::span<const std::uint8_t> image);

// `block` (TIFF-structured) pruned in place to what the summary reads: in
// the first directory only the first Make, Model, Exif IFD pointer and GPS
// IFD pointer; in the Exif directory only the first DateTimeOriginal,
// DateTimeDigitized and their offsets; in the GPS directory only the first
// latitude, longitude and their references. Every other entry of those
// directories keeps its tag but counts no values (the packet tags are
// renamed to kStrippedPacketTag too), no directory names a next one, a
// pointer naming more than one directory names none, a text keeps at most
// kMaxExifBlockBytes and any other kept field at most kMaxKeptValues
// values. The fields read are exactly those of the block as it was: the
// library answers a tag with its first entry. A block that is no TIFF
// structure is left as it is.
void prune_to_summary_fields(std::vector<std::uint8_t>& block);

}  // namespace qm::tag_sync
