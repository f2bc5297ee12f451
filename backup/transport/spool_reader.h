// SpoolReader: a spooled body read from its first byte with pread, so that
// every attempt of an upload sees the whole body whatever an earlier one
// read, and no attempt moves a shared file offset.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "backup/objects/byte_stream.h"

namespace qm {

class SpoolReader final : public ByteReader {
 public:
  SpoolReader(int fd, std::uint64_t length) : fd_(fd), left_(length) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    if (want == 0) return 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::from_errno(errno));
      offset_ += static_cast<std::uint64_t>(n);
      left_ -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t left_;
};

}  // namespace qm
