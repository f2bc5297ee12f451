// BufferedFile: an 8 KiB buffer in front of a file descriptor, the write
// side of the copies of object bodies to spool files, so a stream of small
// reads costs few system calls. (A folder destination's object write fills
// whole buffers of its own and writes them out as it goes:
// backup/transport/folder_write_out.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace qm {

class BufferedFile {
 public:
  static constexpr std::size_t kCapacity = 8'192;

  // `fd` is borrowed and must stay open while the buffer is used.
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }

  // Buffers the bytes, writing out what the buffer holds first when they do
  // not fit; a piece as large as the buffer goes straight to the file.
  IoResult<void> write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kCapacity) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kCapacity) return write_all(fd_, as_text(bytes));
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  // The bytes buffered and not yet written to the file.
  std::size_t held() const { return buffer_.size(); }

  // Writes out what the buffer holds (not an fsync).
  IoResult<void> flush() {
    auto written = write_all(fd_, as_text(buffer_));
    buffer_.clear();
    return written;
  }

 private:
  static std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace qm
