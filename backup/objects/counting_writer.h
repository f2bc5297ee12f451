// CountingWriter: a writer that counts the bytes its inner writer took —
// the remote transports put one around the writer they stream an object
// into, to compare the count with the declared length.
#pragma once

#include <cstdint>

#include "backup/objects/byte_stream.h"

namespace qm {

class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(ByteWriter& inner) : inner_(inner) {}

  // One write of the inner writer; only the count it took is added, and a
  // failure leaves the total as it was.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    auto n = inner_.write(bytes);
    if (n) total_ += *n;
    return n;
  }
  IoResult<void> flush() override { return inner_.flush(); }
  std::uint64_t total() const { return total_; }

 private:
  ByteWriter& inner_;
  std::uint64_t total_ = 0;
};

}  // namespace qm
