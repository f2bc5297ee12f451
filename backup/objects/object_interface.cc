/*
 * Serves an in-memory buffer as a stream and holds the size check for stored objects.
 */
#include "backup/objects/object_interface.h"

#include <algorithm>

#include "backup/objects/errors/destination.h"

namespace qm {

IoResult<std::size_t> SpanReader::read(std::span<std::uint8_t> buffer) {
  // The smaller of the two sizes bounds the copy. Once `rest_` is empty this is 0, which tells the
  // caller that the stream has ended.
  const std::size_t n = std::min(buffer.size(), rest_.size());
  std::copy_n(rest_.begin(), n, buffer.begin());
  rest_ = rest_.subspan(n);
  return n;
}

SvcResult<void> object_interface::check_size(std::uint64_t size) {
  // Strictly greater, so an object of exactly the limit passes.
  if (size > kObjectSizeLimit) {
    return std::unexpected(svc_error::DestinationObjectTooLarge{size, kObjectSizeLimit});
  }
  return {};
}

}  // namespace qm
