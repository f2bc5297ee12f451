// Sealed objects as streams, holding one chunk at a time whatever the
// object's size.
//
// A sealed object is a 19-byte random prefix, then the plaintext in chunks
// of c bytes (the last shorter, never empty unless the whole plaintext is),
// each encrypted and followed by its 16-byte tag under the nonce
//   prefix (19) | chunk counter, 32-bit big-endian (4) | 1 for the last chunk, else 0 (1)
// so that a changed, reordered, dropped, repeated, cut or extended chunk
// sequence fails to open. There is no length field and no end marker.
//
// SealingReader yields the sealed bytes of a source of declared length;
// OpeningSink takes sealed bytes and writes the plaintext to an inner
// writer. A failure of either is reported twice: to the code driving it, as
// an InvalidData I/O error whose text names the failure, and typed, kept
// for `take_error`. Buffers that may hold plaintext, and key copies, are
// libsodium secure memory, wiped on every failure and when dropped.
// Plaintext written to the inner writer before a failure stays written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backup/format/envelope_cipher.h"
#include "backup/format/envelope_error.h"
#include "backup/format/envelope_size.h"
#include "backup/format/secret_bytes.h"
#include "backup/objects/byte_stream.h"

namespace qm::envelope {

// Lets a test start an adapter's chunk counter near its bound; defined only
// by the tests.
struct CounterForTest;

using Prefix = std::array<std::uint8_t, kPrefixLen>;

// The nonce of chunk `counter` of the object with `prefix`.
Nonce chunk_nonce(const Prefix& prefix, std::uint32_t counter, bool last);

// The bytes of secure memory an adapter works in: a copy of the key, then
// one chunk and its tag.
inline std::size_t adapter_memory_size(std::uint32_t chunk_size) {
  return kKeyLen + std::size_t{chunk_size} + kTagLen;
}

// An adapter's secure memory: lent by its caller (adapter_memory_size bytes
// of a SecretBytes), who lends the same bytes to one object after another,
// or made for the adapter alone. A fresh secure buffer costs several system
// calls (a mapping, its guard pages, a lock, and an unmapping that makes
// every processor drop the mapping), which for small objects cost more than
// sealing them. Zeroed whole when the adapter is dropped.
class AdapterMemory {
 public:
  AdapterMemory(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t chunk_size,
                std::span<std::uint8_t> lent);
  AdapterMemory(const AdapterMemory&) = delete;
  AdapterMemory& operator=(const AdapterMemory&) = delete;
  ~AdapterMemory() { wipe(); }

  std::span<const std::uint8_t, kKeyLen> key() const { return bytes_.first<kKeyLen>(); }
  // One chunk and its tag.
  std::span<std::uint8_t> chunk() { return bytes_.subspan(kKeyLen); }
  void wipe_key();
  void wipe_chunk();
  void wipe();

 private:
  SecretBytes owned_;
  std::span<std::uint8_t> bytes_;
};

class SealingReader final : public ByteReader {
 public:
  // Draws a fresh prefix; the source is read for exactly `declared` bytes
  // (and one more, to be sure it has ended). `chunk_size` is the checked
  // size of the destination's declaration. `memory`, when given, is
  // adapter_memory_size(chunk_size) bytes of secure memory lent for the
  // reader's life (AdapterMemory).
  SealingReader(std::span<const std::uint8_t, kKeyLen> key, ByteReader& source,
                std::uint64_t declared, std::uint32_t chunk_size,
                std::span<std::uint8_t> memory = {});
  SealingReader(const SealingReader&) = delete;
  SealingReader& operator=(const SealingReader&) = delete;

  // Sealed bytes; 0 once the whole object (sealed_size(declared) bytes) has
  // been read. Not to be read again after a failure.
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  const TransferStop* stop() const override { return source_.stop(); }
  std::optional<EnvelopeStreamError> take_error() { return std::exchange(last_error_, {}); }

 private:
  friend struct CounterForTest;

  IoResult<std::size_t> fail(EnvelopeStreamError error);
  // Fills the buffer with the next chunk's plaintext and seals it.
  std::optional<EnvelopeStreamError> seal_next_chunk();
  // Reads until `into` is full or the source ends; interrupted reads are
  // repeated.
  IoResult<std::size_t> fill(std::span<std::uint8_t> into);

  AdapterMemory memory_;  // the key's copy, one chunk and its tag
  Prefix prefix_{};
  std::uint32_t counter_ = 0;
  std::uint32_t chunk_size_;
  ByteReader& source_;
  std::uint64_t declared_;
  std::uint64_t remaining_;
  std::span<const std::uint8_t> piece_;  // the unread rest of the prefix or the sealed chunk
  bool finished_ = false;
  std::optional<EnvelopeStreamError> failure_;     // set for good by the first failure
  std::optional<EnvelopeStreamError> last_error_;  // the same, until taken
};

class OpeningSink final : public ByteWriter {
 public:
  // `memory` as for SealingReader.
  OpeningSink(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t chunk_size,
              ByteWriter& sink, std::span<std::uint8_t> memory = {});
  OpeningSink(const OpeningSink&) = delete;
  OpeningSink& operator=(const OpeningSink&) = delete;

  // Takes every byte given, opening each chunk once more than a chunk is
  // held (the held chunk may be the last, which only `finish` opens).
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  IoResult<void> flush() override { return {}; }
  // Opens the held last chunk: the plaintext bytes written in all, or why
  // the object did not open (an earlier failure first).
  std::expected<std::uint64_t, EnvelopeStreamError> finish() &&;
  std::optional<EnvelopeStreamError> take_error() { return std::exchange(last_error_, {}); }

 private:
  friend struct CounterForTest;

  IoResult<std::size_t> fail(EnvelopeStreamError error);
  // Opens `sealed` (a chunk and its tag) as chunk `counter_` and writes its
  // plaintext to the inner writer.
  std::optional<EnvelopeStreamError> open_chunk(std::span<const std::uint8_t> sealed, bool last);

  AdapterMemory memory_;  // the key's copy and the chunk being opened (c + 16 bytes)
  std::uint32_t chunk_size_;
  ByteWriter& sink_;
  std::optional<Prefix> prefix_;
  std::uint32_t counter_ = 0;
  // Sealed bytes received and not yet opened, at most c + 16 plus one write.
  std::vector<std::uint8_t> held_;
  std::uint64_t total_ = 0;
  std::optional<EnvelopeStreamError> failure_;     // set for good by the first failure
  std::optional<EnvelopeStreamError> last_error_;  // the same, until taken
};

// Opens a sealed object held whole in memory: fewer than 35 bytes or a
// last chunk of impossible length give Malformed, a wrong key or any
// altered byte CorruptObject.
std::expected<std::vector<std::uint8_t>, EnvelopeError> open_to_vec(
    std::uint32_t chunk_size, std::span<const std::uint8_t, kKeyLen> key,
    std::span<const std::uint8_t> sealed);

// The same, into one secure buffer of exactly the plaintext's length, for
// plaintext that must leave no copy behind (a key proved by opening an
// object): it is never grown or moved, and it is overwritten with zeros
// when released, also when the object fails to open half-way. A length no
// plaintext seals to gives Malformed before anything is opened.
std::expected<SecretBytes, EnvelopeError> open_to_secret(std::uint32_t chunk_size,
                                                         std::span<const std::uint8_t, kKeyLen> key,
                                                         std::span<const std::uint8_t> sealed);

}  // namespace qm::envelope
