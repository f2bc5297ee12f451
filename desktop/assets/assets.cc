#include "desktop/assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "desktop/assets/asset_table.h"

namespace qm::assets {
namespace assets_detail {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace assets_detail

const Asset* find(std::string_view request_path) {
  const std::span<const Asset> table = detail::table();
  const auto it = std::ranges::lower_bound(table, request_path, {}, &Asset::path);
  if (it == table.end() || it->path != request_path) return nullptr;
  return &*it;
}

std::span<const Asset> all() { return detail::table(); }

std::string_view describe(DecompressError error) {
  switch (error) {
    case DecompressError::kCorruptStream:
      return "the asset's compressed stream is corrupt";
    case DecompressError::kWrongSize:
      return "the asset does not decompress to its recorded size";
  }
  return "unknown asset error";
}

std::expected<std::vector<std::uint8_t>, DecompressError> decompress(const Asset& asset) {
  return decompress(asset.compressed, asset.size);
}

std::expected<std::vector<std::uint8_t>, DecompressError> decompress(
    std::span<const std::uint8_t> compressed, std::size_t size) {
  using namespace assets_detail;
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::unexpected(DecompressError::kCorruptStream);
  // One byte more than expected, so a stream that decodes to more than
  // `size` is caught by the decoder asking for more room.
  std::vector<std::uint8_t> out(size + 1);
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  std::size_t total_out = 0;
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, &total_out);
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    return std::unexpected(DecompressError::kWrongSize);
  }
  // A truncated stream asks for more input; bytes after the stream's end
  // are left unread. Both are damage, not a shorter or longer asset.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return std::unexpected(DecompressError::kCorruptStream);
  }
  if (total_out != size) return std::unexpected(DecompressError::kWrongSize);
  out.resize(size);
  return out;
}

std::string_view script_hash() { return detail::script_hash(); }

std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba() { return detail::window_icon(); }

}  // namespace qm::assets
