/*
 * Makes one call on the inner stream, then feeds the digest and the total from the count it
 * returned, so the two stay in step.
 */
#include "backup/objects/hashing_stream.h"

#include "platform/hex.h"

namespace qm {

IoResult<std::size_t> HashingReader::read(std::span<std::uint8_t> buffer) {
  auto n = inner_.read(buffer);
  if (n) {
    // `first(*n)` needs a count no larger than the buffer. At the end of the stream it is 0, and
    // neither digest nor total changes.
    digest_.update(buffer.first(*n));
    total_ += *n;
  }
  return n;
}

// Callable only on an rvalue, hence `std::move(reader).finish_hex()`: the digest is finished here
// and takes no more bytes.
HashedBytes HashingReader::finish_hex() && { return {to_hex(digest_.finish()), total_}; }

IoResult<std::size_t> HashingWriter::write(std::span<const std::uint8_t> bytes) {
  auto n = inner_.write(bytes);
  if (n) {
    digest_.update(bytes.first(*n));
    total_ += *n;
  }
  return n;
}

HashedBytes HashingWriter::finish_hex() && { return {to_hex(digest_.finish()), total_}; }

}  // namespace qm
