// The EXIF blocks of a PNG file: its eXIf chunks, and the "Raw profile"
// text chunks (tEXt, zTXt) that tools wrote before eXIf existed (the block
// as hexadecimal text, the chunk often compressed). The chunks are walked by their lengths;
// a compressed text is inflated only up to what a block of
// kMaxExifBlockBytes needs.
// The input pointer is const: zlib never writes through it.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "api-host/tag_sync_exif_block.h"

namespace qm::tag_sync {

namespace tag_sync_exif_png_detail {

using Bytes = std::span<const std::uint8_t>;

// A raw profile's hexadecimal text: two digits a byte, a line feed every
// 72 digits, a short header.
constexpr std::size_t kMaxProfileText = 3 * kMaxExifBlockBytes;

std::string_view text_of(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::uint32_t be32(Bytes bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// The zlib stream inflated, at most `cap` bytes of it; nothing when it is
// not zlib data.
std::optional<std::string> inflate_capped(std::string_view in, std::size_t cap) {
  if (cap == 0) return std::string();
  z_stream strm{};
  if (inflateInit(&strm) != Z_OK) return std::nullopt;
  std::string out(std::min<std::size_t>(cap, 64 * 1024), '\0');
  std::size_t used = 0;
  strm.next_in = reinterpret_cast<const Bytef*>(in.data());
  strm.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  int rc = Z_OK;
  while (rc == Z_OK && used < cap) {
    if (used == out.size()) out.resize(std::min(cap, out.size() * 2));
    strm.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    strm.avail_out = static_cast<uInt>(out.size() - used);
    rc = inflate(&strm, Z_NO_FLUSH);
    used = out.size() - strm.avail_out;
  }
  inflateEnd(&strm);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::nullopt;
  out.resize(used);
  return out;
}

bool names_exif_profile(std::string_view keyword) {
  return keyword.starts_with("Raw profile type exif") ||
         keyword.starts_with("Raw profile type APP1");
}

// The text of a tEXt or zTXt chunk whose keyword names a raw EXIF profile,
// inflated when compressed. `inflate_budget` is what is left of the bytes
// all the chunks of one file may inflate to, so that many small compressed
// chunks cost no more than one.
std::optional<std::string> profile_text(std::string_view type, std::string_view body,
                                        std::size_t& inflate_budget) {
  const std::size_t nul = body.find('\0');
  if (nul == std::string_view::npos || !names_exif_profile(body.substr(0, nul))) {
    return std::nullopt;
  }
  const std::string_view rest = body.substr(nul + 1);
  if (type == "tEXt") return std::string(rest.substr(0, kMaxProfileText));
  if (rest.empty() || rest[0] != 0) return std::nullopt;  // deflate is the only method
  auto text = inflate_capped(rest.substr(1), inflate_budget);
  if (text) inflate_budget -= text->size();
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A raw profile: a line feed, the profile's name and a line feed, blanks,
// the byte count in decimal, then that many bytes as lower-case hexadecimal
// digits among other characters (a NUL ends the text). Nothing when the
// digits run short.
std::optional<std::string> decode_raw_profile(std::string_view text) {
  std::size_t pos = text.find('\n', 1);
  if (text.empty() || pos == std::string_view::npos) return std::nullopt;
  ++pos;
  while (pos < text.size() && (text[pos] == '\0' || text[pos] == ' ' || text[pos] == '\n')) ++pos;
  std::size_t length = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    length = length * 10 + static_cast<std::size_t>(text[pos] - '0');
    if (length > kMaxExifBlockBytes) return std::nullopt;
  }
  ++pos;  // the line feed after the count
  std::string bytes;
  bytes.reserve(length);
  int high = -1;
  for (; pos < text.size() && bytes.size() < length; ++pos) {
    if (text[pos] == '\0') return std::nullopt;
    const int digit = hex_digit(text[pos]);
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  if (bytes.empty() || bytes.size() < length) return std::nullopt;
  return bytes;
}

// The block after the first "Exif\0\0" of a decoded profile.
std::optional<ExifBlock> block_of_profile(std::string_view text) {
  const std::optional<std::string> bytes = decode_raw_profile(text);
  if (!bytes) return std::nullopt;
  const std::size_t header = bytes->find(std::string_view("Exif\0\0", 6));
  if (header == std::string::npos) return std::nullopt;
  const std::string_view tiff = std::string_view(*bytes).substr(header + 6);
  return ExifBlock{{tiff.begin(), tiff.end()}, true};
}

}  // namespace tag_sync_exif_png_detail

std::vector<ExifBlock> png_exif_blocks(std::span<const std::uint8_t> image) {
  using namespace tag_sync_exif_png_detail;
  std::vector<ExifBlock> blocks;
  std::size_t kept = 0;  // the bytes of the blocks so far
  std::size_t inflate_budget = kMaxProfileText;
  std::size_t pos = 8;  // after the signature
  while (pos + 8 <= image.size() && kept < kMaxExifBlockBytes) {
    const std::size_t length = be32(image, pos);
    const std::string_view type = text_of(image.subspan(pos + 4, 4));
    const std::size_t body = pos + 8;
    if (length > image.size() - body || type == "IEND") break;
    const Bytes data = image.subspan(body, length);
    if (type == "eXIf") {
      const Bytes block = data.first(std::min(data.size(), kMaxExifBlockBytes));
      blocks.push_back({{block.begin(), block.end()}});
      kept += block.size();
    } else if (type == "tEXt" || type == "zTXt") {
      if (auto text = profile_text(type, text_of(data), inflate_budget)) {
        if (auto block = block_of_profile(*text)) {
          kept += block->bytes.size();
          blocks.push_back(std::move(*block));
        }
      }
    }
    pos = body + length + 4;  // and the chunk's CRC
  }
  return blocks;
}

}  // namespace qm::tag_sync
