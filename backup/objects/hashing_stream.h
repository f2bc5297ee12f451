// Stream adapters that hash and count the bytes that pass: the SHA-256 and
// length of an uploaded file, a downloaded object or a snapshot come out of
// the copy itself. An adapter passes each request to its inner stream once,
// hashes exactly the bytes the inner stream reported (a short count stays
// short, nothing is retried) and passes failures through unchanged, leaving
// the digest and the total as they were. They buffer nothing.
#pragma once

#include <cstdint>
#include <string>

#include "backup/objects/byte_stream.h"
#include "platform/sha256.h"

namespace qm {

// What an adapter saw: the SHA-256 as 64 lower-case hexadecimal digits and
// the number of bytes.
struct HashedBytes {
  std::string sha256_hex;
  std::uint64_t total = 0;
  friend bool operator==(const HashedBytes&, const HashedBytes&) = default;
};

class HashingReader final : public ByteReader {
 public:
  explicit HashingReader(ByteReader& inner) : inner_(inner) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  std::uint64_t total() const { return total_; }
  // Ends the adapter: the digest and the total of every byte read through it.
  HashedBytes finish_hex() &&;

 private:
  ByteReader& inner_;
  Sha256 digest_;
  std::uint64_t total_ = 0;
};

class HashingWriter final : public ByteWriter {
 public:
  explicit HashingWriter(ByteWriter& inner) : inner_(inner) {}

  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  // Forwards to the inner writer; hashes nothing.
  IoResult<void> flush() override { return inner_.flush(); }
  std::uint64_t total() const { return total_; }
  // Ends the adapter: the digest and the total of every byte the inner
  // writer took.
  HashedBytes finish_hex() &&;

 private:
  ByteWriter& inner_;
  Sha256 digest_;
  std::uint64_t total_ = 0;
};

}  // namespace qm
