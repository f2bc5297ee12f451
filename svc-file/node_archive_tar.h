// The writing half of a node archive sidecar: a gzip member built in memory
// and a tar stream written into it. Both are our own, not a library's
// archive writer, because every byte is fixed: the gzip header carries no
// time and "unknown" as its system, and each tar header block holds exactly
// the fields below and nothing else, so that the same nodes always give the
// same file.
//
// Tar header block of a member (offsets in bytes; every other byte is zero):
//   0 name (ASCII, NUL-padded)   100 mode 0000644   108 uid 0   116 gid 0
//   124 size   136 mtime 0   148 checksum   156 typeflag '0'
//   257 magic "ustar " and version " \0" (the layout GNU tar writes)
// Numbers are octal digits padded with '0' and ended by one NUL; a number too
// large for its field is written in base-256 form instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace qm::node_archive {

inline constexpr std::size_t kTarBlock = 512;
using TarHeader = std::array<char, kTarBlock>;

// The header block of a regular-file member `name` of `size` bytes. Fails
// when the name is not 1 to 100 ASCII characters without NUL (the name field
// holds no more; long names need extended records, which we never write).
std::expected<TarHeader, std::string> tar_header(std::string_view name, std::uint64_t size);

// Writes `value` into a numeric header field: octal when it fits the field's
// digits (all but the last byte, which is NUL), else base-256 (the value
// big-endian in the field's last eight bytes, the first byte's top bit set).
void put_tar_number(std::span<char> field, std::uint64_t value);

// Where a tar stream's bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

// One gzip member (RFC 1952) written into memory: header 1F 8B 08 00
// 00000000 00 FF (no name, time 0, system unknown), DEFLATE at level 6, then
// the CRC-32 and length trailer. zlib's state stays at one address on the
// heap, so the stream moves freely.
class GzipStream final : public ByteSink {
 public:
  GzipStream();
  ~GzipStream() override;
  GzipStream(GzipStream&&) noexcept;
  GzipStream& operator=(GzipStream&&) noexcept;

  std::expected<void, std::string> write(std::string_view bytes) override;
  // Flushes the compressed data, writes the trailer and hands over the
  // member's bytes; nothing may be written afterwards.
  std::expected<std::string, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A tar stream of members, each a header block, its bytes and zero padding
// to the next block, ended by two zero blocks.
class TarStream {
 public:
  explicit TarStream(ByteSink& out) : out_(out) {}

  // Writes bytes as they are (append_member keeps the block layout).
  std::expected<void, std::string> write(std::string_view bytes);
  // The end-of-archive marker: 1024 zero bytes.
  std::expected<void, std::string> finish();

 private:
  ByteSink& out_;
};

// Appends the member `name` holding `bytes`. Failure: `ArchiveIo`
// "tar_append:{name}: {message}" when the name does not fit a header or a
// write fails.
SvcResult<void> append_member(TarStream& tar, std::string_view name, std::string_view bytes);

}  // namespace qm::node_archive
