/*
 * Writes a stream to a descriptor up to a byte limit, shortening the chunk that crosses the limit
 * and refusing the next non-empty one.
 */
#include "backup/objects/file_sink.h"

#include <algorithm>
#include <string_view>

namespace qm {

IoResult<std::size_t> FileSink::write(std::span<const std::uint8_t> bytes) {
  // Tested before the limit, so an empty write succeeds even on a full sink and does not set
  // `over_limit_`.
  if (bytes.empty()) return 0;
  if (taken_ >= limit_) {
    over_limit_ = true;
    return std::unexpected(
        IoError::of_kind(IoErrorKind::FileTooLarge, "the object is larger than recorded"));
  }
  // With a limit of 11 and 8 bytes taken, a chunk of 4 is cut to 3. The short count makes a caller
  // such as `write_all` offer the last byte again, and that offer is refused.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit_ - taken_));
  auto written = write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  if (!written) return std::unexpected(std::move(written.error()));
  taken_ += n;
  return n;
}

}  // namespace qm
