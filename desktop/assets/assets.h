// The front end's files, compiled into the program: a constant table keyed by
// request path ("/index.html", "/assets/index-<tag>.js", ...), each entry with
// its content type and its Brotli-compressed bytes. An asset is decompressed
// when it is served, never at start-up. Also the default window icon and the
// SHA-256 of the script as a content-security-policy hash source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace qm::assets {

struct Asset {
  std::string_view path;                     // request path, e.g. "/index.html"
  std::string_view content_type;             // e.g. "text/html; charset=utf-8"
  std::span<const std::uint8_t> compressed;  // Brotli stream (RFC 7932)
  std::size_t size = 0;                      // bytes once decompressed
};

// The asset whose request path is exactly `request_path` (bytes, case
// sensitive, no normalisation), or null. The caller strips any query or
// fragment first.
const Asset* find(std::string_view request_path);

// Every asset, sorted by request path.
std::span<const Asset> all();

enum class DecompressError {
  kCorruptStream,  // the Brotli decoder refused the bytes
  kWrongSize,      // the stream decodes, but not to the recorded size
};
std::string_view describe(DecompressError error);

// The asset's original bytes.
std::expected<std::vector<std::uint8_t>, DecompressError> decompress(const Asset& asset);
// Decodes a Brotli stream that must yield exactly `size` bytes.
std::expected<std::vector<std::uint8_t>, DecompressError> decompress(
    std::span<const std::uint8_t> compressed, std::size_t size);

// "sha256-" and the base64 SHA-256 of the script asset.
std::string_view script_hash();

// The default window icon: 32 × 32 pixels, rows top to bottom, each pixel
// R, G, B, A with straight (not premultiplied) alpha; 128 bytes a row.
inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = 4096;
std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba();

}  // namespace qm::assets
