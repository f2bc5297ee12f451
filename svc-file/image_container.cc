/*
 * Decodes the framing of JPEG, PNG, RIFF and ISO box files from a byte span the caller owns. Each
 * walker keeps a position and a done flag: next() checks that a header fits, reads the declared
 * size, clamps the element to the bytes left and moves the position on. Once the flag is set,
 * later calls return nothing. Elements are views into the caller's bytes, so those must outlive
 * them.
 */
#include "svc-file/image_container.h"

#include <algorithm>

namespace qm::image_container {

namespace image_container_detail {

std::string_view text_at(Bytes bytes, std::size_t at) {
  return {reinterpret_cast<const char*>(bytes.data() + at), 4};
}

}  // namespace image_container_detail

std::uint32_t read_be(Bytes bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // The shift makes room for each next byte: 0x01 then 0x2C gives 0x012C, 300.
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

std::uint32_t read_le(Bytes bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // Runs from the last byte down, so the highest byte is shifted in first.
  for (std::size_t i = width; i > 0; --i) value = value << 8 | bytes[at + i - 1];
  return value;
}

bool is_png(Bytes file) { return starts_with(file, kPngSignature); }

bool is_webp(Bytes file) {
  // The size test must come before subspan(8), which is undefined on a shorter span.
  return starts_with(file, kRiffTag) && file.size() >= 8 && starts_with(file.subspan(8), kWebpForm);
}

bool is_tiff(Bytes file) {
  return starts_with(file, kTiffLittleEndian) || starts_with(file, kTiffBigEndian);
}

bool starts_with(Bytes bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool jpeg_marker_has_length(std::uint8_t marker) {
  return marker != 0x01 && (marker < 0xD0 || marker > 0xD9);
}

std::optional<JpegSegment> JpegSegments::next() {
  while (!done_ && pos_ < file_.size()) {
    while (pos_ < file_.size() && file_[pos_] != 0xFF) ++pos_;
    while (pos_ < file_.size() && file_[pos_] == 0xFF) ++pos_;
    if (pos_ >= file_.size()) break;
    const std::uint8_t marker = file_[pos_++];
    if (marker == 0xDA || marker == 0xD9) break;  // the scan, or the end of the image
    if (!jpeg_marker_has_length(marker)) continue;
    // With two bytes left here and a length of at least 2, the subtraction in the body's size
    // cannot wrap.
    if (file_.size() - pos_ < 2) break;
    const std::size_t length = read_be(file_, pos_, 2);
    if (length < 2) break;
    const std::size_t room = file_.size() - pos_;
    const bool whole = length <= room;
    const Bytes body = file_.subspan(pos_ + 2, std::min(length, room) - 2);
    // The length counts its own two bytes but not the marker, so this lands just after the body.
    pos_ += length;
    done_ = !whole;
    return JpegSegment{marker, body, whole};
  }
  done_ = true;
  return std::nullopt;
}

std::optional<PngChunk> PngChunks::next() {
  using namespace image_container_detail;
  // The position can pass the end when the last chunk's checksum is missing; testing that first
  // keeps the subtraction from wrapping.
  if (done_ || pos_ > file_.size() || file_.size() - pos_ < 8) {
    done_ = true;
    return std::nullopt;
  }
  const std::size_t length = read_be(file_, pos_, 4);
  const std::string_view type = text_at(file_, pos_ + 4);
  const std::size_t room = file_.size() - pos_ - 8;
  const bool whole = length <= room;
  const Bytes data = file_.subspan(pos_ + 8, std::min(length, room));
  pos_ += 8 + length + 4;  // and the checksum
  done_ = !whole;
  return PngChunk{type, data, whole};
}

std::optional<RiffChunk> RiffChunks::next() {
  using namespace image_container_detail;
  if (done_ || pos_ > file_.size() || file_.size() - pos_ < 8) {
    done_ = true;
    return std::nullopt;
  }
  const std::string_view fourcc = text_at(file_, pos_);
  const std::size_t size = read_le(file_, pos_ + 4, 4);
  const std::size_t room = file_.size() - pos_ - 8;
  const bool whole = size <= room;
  const Bytes payload = file_.subspan(pos_ + 8, std::min(size, room));
  // An odd size has a pad byte that the size leaves out: 3 bytes of payload advance 8 + 3 + 1 =
  // 12.
  pos_ += 8 + size + (size & 1);
  done_ = !whole;
  return RiffChunk{fourcc, payload, whole};
}

std::optional<Box> Boxes::next() {
  using namespace image_container_detail;
  // Cannot wrap, since the position advances by at most the room left.
  const std::size_t room = range_.size() - pos_;
  if (done_ || room < 8) {
    done_ = true;
    return std::nullopt;
  }
  std::uint64_t size = read_be(range_, pos_, 4);
  const std::string_view type = text_at(range_, pos_ + 4);
  std::size_t header = 8;
  if (size == 1) {
    if (room < 16) {
      done_ = true;
      return std::nullopt;
    }
    // Widened before the shift, as a 32-bit value cannot be shifted by 32.
    size = std::uint64_t{read_be(range_, pos_ + 8, 4)} << 32 | read_be(range_, pos_ + 12, 4);
    header = 16;
  } else if (size == 0) {
    size = room;
  }
  if (size < header) {
    done_ = true;
    return std::nullopt;
  }
  const bool whole = size <= room;
  // The size is narrowed only once it is known to fit; either way at least the header is kept.
  const std::size_t kept = whole ? static_cast<std::size_t>(size) : room;
  const Bytes body = range_.subspan(pos_ + header, kept - header);
  pos_ += kept;
  done_ = !whole;
  return Box{type, body, whole};
}

}  // namespace qm::image_container
