/*
 * Byte streams for transport tests: a source serving stored or position-computed bytes in bounded
 * pieces, and a sink keeping what it accepts, each able to fail at a set offset.
 */
#include "testing/backup/streams.h"

#include <algorithm>
#include <cstring>

namespace qm::testing {

TestSource TestSource::generated(std::uint64_t length) {
  TestSource source;
  source.generated_ = true;
  source.length_ = length;
  return source;
}

std::string TestSource::generated_text(std::uint64_t length) {
  std::string out(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) out[i] = static_cast<char>(generated_byte(i));
  return out;
}

IoResult<std::size_t> TestSource::read(std::span<std::uint8_t> buffer) {
  // The clamp below stops taken_ exactly at the limit; with fail_once_, reads after the first
  // failure resume from that same byte.
  if (fail_after_ && taken_ >= *fail_after_ && !(fail_once_ && failures_ > 0)) {
    ++failures_;
    return std::unexpected(failure_);
  }
  std::uint64_t n = std::min<std::uint64_t>({buffer.size(), piece_, length_ - taken_});
  if (fail_after_ && taken_ < *fail_after_) n = std::min(n, *fail_after_ - taken_);
  for (std::uint64_t i = 0; i < n; ++i) {
    buffer[i] =
        generated_ ? generated_byte(taken_ + i) : static_cast<std::uint8_t>(bytes_[taken_ + i]);
  }
  taken_ += n;
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> TestSink::write(std::span<const std::uint8_t> bytes) {
  if (fail_after_ && bytes_.size() >= *fail_after_) return std::unexpected(failure_);
  std::size_t n = std::min(bytes.size(), most_);
  // With a limit of 10 and 8 bytes held, a write of 5 takes 2; the next one fails.
  if (fail_after_) n = std::min(n, *fail_after_ - bytes_.size());
  bytes_.append(reinterpret_cast<const char*>(bytes.data()), n);
  return n;
}

}  // namespace qm::testing
