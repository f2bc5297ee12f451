// The EXIF block of a PNG file: its eXIf chunk, or a "Raw profile" text
// chunk (tEXt, zTXt or iTXt) that tools wrote before eXIf existed (the block
// as hexadecimal text, the chunk often compressed), whichever comes first.
// A compressed text is inflated only up to what a block of kMaxBlockBytes
// needs, and all the texts of one file share one budget of inflated bytes,
// charged with what each stream gave however it ended, and never less than
// the stream's own length nor kMinStreamCharge: many compressed chunks,
// many that fail at their very end, and many tiny or empty streams cost no
// more than one large one.
// The input pointer is const: zlib never writes through it.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "svc-file/exif_block.h"
#include "svc-file/image_container.h"

namespace qm::exif_block {

namespace exif_block_png_detail {

using Bytes = std::span<const std::uint8_t>;

// A raw profile's hexadecimal text: two digits a byte, a line feed every
// 72 digits, a short header.
constexpr std::size_t kMaxProfileText = 3 * kMaxBlockBytes;

std::string_view text_of(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The least a stream is charged, whatever it gives: a stream costs its
// inflater's set-up and state of several KiB however short it is, so that
// the budget lets at most a few hundred streams be inflated.
constexpr std::size_t kMinStreamCharge = 4096;

// The first output buffer of a stream, doubled as the stream fills it: a
// stream that gives little holds little.
constexpr std::size_t kFirstOutputBytes = 256;

// The zlib stream inflated, at most `budget` bytes of it; nothing when it is
// not zlib data or breaks off in error. Whatever it ends with, it is charged
// to `budget` the bytes it gave, and at least its own length and
// kMinStreamCharge.
std::optional<std::string> inflate_charged(std::string_view in, std::size_t& budget) {
  if (budget == 0) return std::string();
  z_stream strm{};
  if (inflateInit(&strm) != Z_OK) return std::nullopt;
  std::string out(std::min(budget, kFirstOutputBytes), '\0');
  std::size_t used = 0;
  strm.next_in = reinterpret_cast<const Bytef*>(in.data());
  strm.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  int rc = Z_OK;
  while (rc == Z_OK && used < budget) {
    if (used == out.size()) out.resize(std::min(budget, out.size() * 2));
    strm.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    strm.avail_out = static_cast<uInt>(out.size() - used);
    rc = inflate(&strm, Z_NO_FLUSH);
    used = out.size() - strm.avail_out;
  }
  inflateEnd(&strm);
  budget -= std::min(budget, std::max({used, in.size(), kMinStreamCharge}));
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::nullopt;
  out.resize(used);
  return out;
}

bool names_exif_profile(std::string_view keyword) {
  return keyword.starts_with("Raw profile type exif") ||
         keyword.starts_with("Raw profile type APP1");
}

// A profile's text as the chunk holds it: `compressed` by zlib, or plain
// (at most kMaxProfileText of it, all a profile can use).
std::optional<std::string> text_of_profile(std::string_view text, bool compressed,
                                           std::size_t& inflate_budget) {
  if (compressed) return inflate_charged(text, inflate_budget);
  return std::string(text.substr(0, kMaxProfileText));
}

// The text of a tEXt, zTXt or iTXt chunk whose keyword names a raw EXIF
// profile, inflated when compressed. A zTXt chunk names its method after
// the keyword; an iTXt chunk its compression flag and method, then a
// language tag and a translated keyword, each ended by a NUL. Deflate is
// the only method.
std::optional<std::string> profile_text(std::string_view type, std::string_view body,
                                        std::size_t& inflate_budget) {
  const std::size_t nul = body.find('\0');
  if (nul == std::string_view::npos || !names_exif_profile(body.substr(0, nul))) {
    return std::nullopt;
  }
  std::string_view rest = body.substr(nul + 1);
  if (type == "tEXt") return text_of_profile(rest, false, inflate_budget);
  if (type == "zTXt") {
    if (rest.empty() || rest[0] != 0) return std::nullopt;
    return text_of_profile(rest.substr(1), true, inflate_budget);
  }
  if (rest.size() < 2) return std::nullopt;
  const auto flag = static_cast<unsigned char>(rest[0]);
  if (flag > 1 || rest[1] != 0) return std::nullopt;
  const bool compressed = flag == 1;
  rest.remove_prefix(2);
  for (int ended = 0; ended < 2; ++ended) {  // the language tag, the translated keyword
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
  return text_of_profile(rest, compressed, inflate_budget);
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
std::optional<std::vector<std::uint8_t>> decode_raw_profile(std::string_view text) {
  std::size_t pos = text.find('\n', 1);
  if (text.empty() || pos == std::string_view::npos) return std::nullopt;
  ++pos;
  while (pos < text.size() && (text[pos] == '\0' || text[pos] == ' ' || text[pos] == '\n')) ++pos;
  std::size_t length = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    length = length * 10 + static_cast<std::size_t>(text[pos] - '0');
    if (length > kMaxBlockBytes) return std::nullopt;
  }
  ++pos;  // the line feed after the count
  std::vector<std::uint8_t> bytes;
  // Two digits a byte: a short text reserves no more than it can fill.
  bytes.reserve(std::min(length, text.size() / 2));
  int high = -1;
  for (; pos < text.size() && bytes.size() < length; ++pos) {
    if (text[pos] == '\0') return std::nullopt;
    const int digit = hex_digit(text[pos]);
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (bytes.empty() || bytes.size() < length) return std::nullopt;
  return bytes;
}

// The block after the first "Exif\0\0" of a decoded profile.
std::optional<Block> block_of_profile(std::string_view text) {
  std::optional<std::vector<std::uint8_t>> bytes = decode_raw_profile(text);
  if (!bytes) return std::nullopt;
  static constexpr std::string_view kHeader("Exif\0\0", 6);
  const auto header =
      std::search(bytes->begin(), bytes->end(), kHeader.begin(), kHeader.end(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  if (header == bytes->end()) return std::nullopt;
  bytes->erase(bytes->begin(), header + static_cast<std::ptrdiff_t>(kHeader.size()));
  if (bytes->empty()) return std::nullopt;
  return Block{{}, std::move(*bytes)};
}

}  // namespace exif_block_png_detail

std::optional<Block> png_exif_block(std::span<const std::uint8_t> image) {
  using namespace exif_block_png_detail;
  std::size_t inflate_budget = kMaxProfileText;
  image_container::PngChunks chunks(image);
  while (const auto chunk = chunks.next()) {
    if (!chunk->whole || chunk->type == "IEND") break;
    if (chunk->type == "eXIf") {
      if (chunk->data.empty()) continue;
      return Block{chunk->data.first(std::min(chunk->data.size(), kMaxBlockBytes)), {}};
    }
    if (chunk->type != "tEXt" && chunk->type != "zTXt" && chunk->type != "iTXt") continue;
    if (const auto text = profile_text(chunk->type, text_of(chunk->data), inflate_budget)) {
      if (auto block = block_of_profile(*text)) return block;
    }
  }
  return std::nullopt;
}

}  // namespace qm::exif_block
