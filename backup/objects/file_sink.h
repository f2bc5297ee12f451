// FileSink: the writer a downloaded object is streamed into on its way to a
// local file (a restore's spool, the verification copy). It writes each
// chunk straight to the file and takes at most `limit` bytes: a destination
// that sends more than it recorded is stopped after one byte too many, so a
// huge or endless object never fills the disk before its size is judged.
#pragma once

#include <cstdint>
#include <span>

#include "backup/objects/byte_stream.h"

namespace qm {

class FileSink final : public ByteWriter {
 public:
  // `fd` is borrowed and must stay open while the sink is used.
  FileSink(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}

  // Takes as much of `bytes` as the limit leaves; once the limit is reached
  // a further byte is refused (FileTooLarge) and `over_limit` turns true.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  // Nothing is buffered here.
  IoResult<void> flush() override { return {}; }

  std::uint64_t taken() const { return taken_; }
  // Whether the source offered more than `limit` bytes.
  bool over_limit() const { return over_limit_; }

 private:
  int fd_;
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
  bool over_limit_ = false;
};

}  // namespace qm
