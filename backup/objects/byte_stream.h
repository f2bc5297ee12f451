// The two stream shapes backup data passes through. Every layer above
// (hashing adapters, spools, the sealed envelope, the transports) takes and
// offers these, so a stream can be wrapped any number of times.
//
// A read answers how many bytes it placed at the start of the buffer: at
// least 1 while the stream has more, 0 at its end (or for an empty buffer),
// or the failure. A write answers how many of the offered bytes it took,
// which may be fewer than offered; flush pushes on what was taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/fs.h"

namespace qm {

class TransferStop;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // The stop of the transfer this body feeds, none when nothing may cut it
  // (transfer_stop.h): a layer that sends the body later from a copy of its
  // own reads it between the copy's pieces. A reader over another answers
  // its source's.
  virtual const TransferStop* stop() const { return nullptr; }
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  virtual IoResult<void> flush() = 0;
};

// Offers `bytes` until the writer has taken them all. An interrupted write
// is repeated; a writer that takes nothing of a non-empty rest fails with
// WriteZero ("failed to write whole buffer").
IoResult<void> write_all(ByteWriter& writer, std::span<const std::uint8_t> bytes);

namespace byte_stream {

// The reason given when a stream of declared length brought another number
// of bytes: "{count} bytes arrived, not the {declared} declared", where a
// count above the declared length is written "more than {declared}" (the
// reader stops one byte past the declared length, so the true count is not
// known).
std::string declared_length_reason(std::uint64_t count, std::uint64_t declared);

}  // namespace byte_stream
}  // namespace qm
