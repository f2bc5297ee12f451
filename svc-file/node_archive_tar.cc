#include "svc-file/node_archive_tar.h"

// The input pointer is const: zlib never writes through it.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "svc-file/errors/archive.h"

namespace qm::node_archive {
namespace node_archive_tar_detail {

constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with a gzip wrapper
constexpr int kMemLevel = 8;              // zlib's default
constexpr int kSystemUnknown = 255;
constexpr std::size_t kOutChunk = 16 * 1024;
constexpr std::array<char, kTarBlock> kZeroBlock{};

// A header field: `width` bytes from `offset`.
std::span<char> header_field(TarHeader& header, std::size_t offset, std::size_t width) {
  return std::span<char>(header).subspan(offset, width);
}

// The name field holds at most 100 bytes and a name is ASCII text.
bool fits_name_field(std::string_view name) {
  return !name.empty() && name.size() <= 100 && std::ranges::all_of(name, [](char c) {
    return c != '\0' && static_cast<unsigned char>(c) < 0x80;
  });
}

std::string zlib_message(const z_stream& strm, int code) {
  return strm.msg != nullptr ? strm.msg : zError(code);
}

}  // namespace node_archive_tar_detail

void put_tar_number(std::span<char> field, std::uint64_t value) {
  std::ranges::fill(field, '\0');
  const std::size_t digits = field.size() - 1;
  if (value < (std::uint64_t{1} << (3 * digits))) {
    for (std::size_t i = digits; i-- > 0; value >>= 3)
      field[i] = static_cast<char>('0' + (value & 7));
    return;
  }
  // Base-256: the value big-endian in the last eight bytes, the first byte
  // marked by its top bit.
  for (std::size_t i = field.size(); i-- > field.size() - 8; value >>= 8) {
    field[i] = static_cast<char>(value & 0xff);
  }
  field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

std::expected<TarHeader, std::string> tar_header(std::string_view name, std::uint64_t size) {
  using namespace node_archive_tar_detail;
  if (!fits_name_field(name)) {
    return std::unexpected("the name is not 1 to 100 ASCII characters without NUL");
  }
  TarHeader header{};
  std::ranges::copy(name, header.begin());
  put_tar_number(header_field(header, 100, 8), 0644);  // mode
  put_tar_number(header_field(header, 108, 8), 0);     // uid
  put_tar_number(header_field(header, 116, 8), 0);     // gid
  put_tar_number(header_field(header, 124, 12), size);
  put_tar_number(header_field(header, 136, 12), 0);  // mtime
  header[156] = '0';                                 // typeflag: regular file
  std::memcpy(header.data() + 257, "ustar  ", 8);    // magic "ustar " and version " \0"
  // The checksum counts its own eight bytes as spaces.
  std::ranges::fill(header_field(header, 148, 8), ' ');
  std::uint64_t sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  put_tar_number(header_field(header, 148, 8), sum);
  return header;
}

// --- gzip ------------------------------------------------------------------

struct GzipStream::State {
  z_stream strm{};
  gz_header header{};
  std::string out;
  int init = Z_OK;  // how deflateInit2 went; a stream that failed to start refuses every write

  State() {
    using namespace node_archive_tar_detail;
    init = deflateInit2(&strm, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (init != Z_OK) return;
    header.os = kSystemUnknown;  // time 0, no name, comment or extra field, no header CRC
    init = deflateSetHeader(&strm, &header);
  }
  ~State() { deflateEnd(&strm); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Runs deflate over `in` with `flush`, appending what it writes to `out`.
  std::expected<void, std::string> pump(std::string_view in, int flush) {
    using namespace node_archive_tar_detail;
    if (init != Z_OK) return std::unexpected(zlib_message(strm, init));
    while (true) {
      const std::size_t slice = std::min<std::size_t>(in.size(), UINT_MAX);
      strm.next_in = reinterpret_cast<const Bytef*>(in.data());
      strm.avail_in = static_cast<uInt>(slice);
      const int last = slice == in.size() ? flush : Z_NO_FLUSH;
      auto r = deflate_slice(last);
      if (!r) return r;
      in.remove_prefix(slice);
      if (in.empty()) return {};
    }
  }

 private:
  // Deflates the whole input slice; with Z_FINISH, until the trailer is out.
  std::expected<void, std::string> deflate_slice(int flush) {
    using namespace node_archive_tar_detail;
    while (true) {
      const std::size_t used = out.size();
      out.resize(used + kOutChunk);
      strm.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      strm.avail_out = static_cast<uInt>(kOutChunk);
      const int rc = deflate(&strm, flush);
      out.resize(used + kOutChunk - strm.avail_out);
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(zlib_message(strm, rc));
      // Done once zlib had output space to spare: every input byte is taken
      // and, short of Z_FINISH, nothing more is pending.
      if (strm.avail_out != 0 && flush != Z_FINISH) return {};
    }
  }
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {}
GzipStream::~GzipStream() = default;
GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream& GzipStream::operator=(GzipStream&&) noexcept = default;

std::expected<void, std::string> GzipStream::write(std::string_view bytes) {
  return state_->pump(bytes, Z_NO_FLUSH);
}

std::expected<std::string, std::string> GzipStream::finish() {
  if (auto r = state_->pump({}, Z_FINISH); !r) return std::unexpected(std::move(r.error()));
  return std::move(state_->out);
}

// --- tar -------------------------------------------------------------------

std::expected<void, std::string> TarStream::write(std::string_view bytes) {
  return out_.write(bytes);
}

std::expected<void, std::string> TarStream::finish() {
  using namespace node_archive_tar_detail;
  for (int i = 0; i < 2; ++i) {
    if (auto r = out_.write({kZeroBlock.data(), kZeroBlock.size()}); !r) return r;
  }
  return {};
}

SvcResult<void> append_member(TarStream& tar, std::string_view name, std::string_view bytes) {
  using namespace node_archive_tar_detail;
  const auto failed = [name](std::string_view message) {
    return std::unexpected(
        svc_error::ArchiveIo{svc_error::concat("tar_append:", name, ": ", message)});
  };
  const auto header = tar_header(name, bytes.size());
  if (!header) return failed(header.error());
  const std::size_t padding = (kTarBlock - bytes.size() % kTarBlock) % kTarBlock;
  for (const std::string_view piece : {std::string_view(header->data(), header->size()), bytes,
                                       std::string_view(kZeroBlock.data(), padding)}) {
    if (auto r = tar.write(piece); !r) return failed(r.error());
  }
  return {};
}

}  // namespace qm::node_archive
