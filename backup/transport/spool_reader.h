// SpoolReader: a spooled body read from its first byte with pread, so that
// every attempt of an upload sees the whole body whatever an earlier one
// read, and no attempt moves a shared file offset. Given the stop of the
// body it copies (ByteReader::stop), it fails at its next piece once that
// is set, so that an upload sent from its spool ends there as well; the
// exchange that sends it reads the same stop while it waits for the body to
// drain and for the answer.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "backup/objects/byte_stream.h"
#include "backup/objects/transfer_stop.h"

namespace qm {

class SpoolReader final : public ByteReader {
 public:
  SpoolReader(int fd, std::uint64_t length, const TransferStop* stop = nullptr)
      : fd_(fd), left_(length), stop_(stop) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (auto go_on = transfer_stop::check(stop_); !go_on) return std::unexpected(go_on.error());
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
  // Read by the sending exchange while the body drains too (the system's
  // buffers may hold much of it after its last piece was read).
  const TransferStop* stop() const override { return stop_; }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t left_;
  const TransferStop* stop_;
};

}  // namespace qm
