// EnvelopeTransport: the object interface of an encrypted destination. It
// wraps the destination's own transport and offers its data members again:
// bodies are sealed on the way out and opened on the way in, every size it
// reports is a plaintext size, and the five control objects pass through
// unsealed so that they stay readable without the key. Members that carry no
// body (delete, space, run binding, the run lease) are not wrapped: callers
// use `inner()`.
//
// Errors: the inner transport's own errors (unavailable, absent, too large)
// pass through unchanged. A failure of sealing or opening is the typed
// stream error turned into a service error (envelope::stream_failure),
// preferred to whatever the inner transport made of the failed stream.
// Stored objects whose size no plaintext seals to are
// BackupEncryptionObjectMalformed {key, stored size, 35}.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backup/format/envelope_stream.h"
#include "backup/format/secret_bytes.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"

namespace qm {

namespace backup {

// Whether `key` is, byte for byte, one of the five control keys that are
// never sealed: ".lease", ".quillmark-backup-reserve",
// ".quillmark-backup-reclaim.json", ".quillmark-backup-encryption.json",
// ".quillmark-backup-destination.json".
bool is_cleartext_key(std::string_view key);

}  // namespace backup

namespace envelope {

// The largest plaintext whose sealed form fits the 2^31-byte object limit
// with chunks of `chunk_size` bytes.
std::uint64_t largest_sealable_plaintext(std::uint32_t chunk_size);

// DestinationObjectTooLarge {size, largest_sealable_plaintext} for a
// plaintext too long to seal.
SvcResult<void> check_sealable(std::uint64_t size, std::uint32_t chunk_size);

// The service error of a failed stream, for the object `key`:
//   Envelope Malformed            BackupEncryptionObjectMalformed {key, 0, 35}
//   Envelope CorruptObject/WrongKey  BackupEncryptionObjectCorrupt {key}
//   Source                        BackupIo "read" {the failure's category}
//   Sink                          BackupIo "stream" {the failure's category}
//   SourceLength                  BackupIo "write" "{n} bytes arrived, not the {d} declared"
SvcFileError stream_failure(const EnvelopeStreamError& error, std::string_view key);

// The sealed form of the plaintext `body`, read from `sealing` into one
// buffer of exactly sealed_size bytes.
SvcResult<std::vector<std::uint8_t>> seal_whole(std::span<const std::uint8_t> body,
                                                std::span<const std::uint8_t, kKeyLen> key,
                                                std::uint32_t chunk_size, std::string_view name);

// The plaintext of the stored object `name`, or why it does not open.
SvcResult<std::vector<std::uint8_t>> open_whole(std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t, kKeyLen> key,
                                                std::uint32_t chunk_size, std::string_view name);

// `meta` with its stored size turned into the plaintext size (a control
// object keeps its size).
SvcResult<ObjectMeta> plaintext_meta(ObjectMeta meta, std::uint32_t chunk_size);

}  // namespace envelope

// `Inner` is a transport type, owned, or a reference to one, borrowed.
template <class Inner>
  requires BackupTransport<std::remove_reference_t<Inner>>
class EnvelopeTransport {
 public:
  // `key` is the destination's backup key (32 bytes), wiped when the
  // envelope goes; `chunk_size` the checked chunk size of its declaration.
  EnvelopeTransport(Inner inner, SecretBytes key, std::uint32_t chunk_size)
      : inner_(std::forward<Inner>(inner)), key_(std::move(key)), chunk_size_(chunk_size) {}

  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key) {
    auto stored = inner_.get(key);
    if (!stored || backup::is_cleartext_key(key.text())) return stored;
    return envelope::open_whole(*stored, backup_key(), chunk_size_, key.text());
  }

  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body) {
    if (backup::is_cleartext_key(key.text())) return inner_.put(key, body);
    if (auto fits = envelope::check_sealable(body.size(), chunk_size_); !fits) return fits;
    auto sealed = envelope::seal_whole(body, backup_key(), chunk_size_, key.text());
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return inner_.put(key, *sealed);
  }

  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key) {
    auto meta = inner_.head(key);
    if (!meta || !*meta || backup::is_cleartext_key(key.text())) return meta;
    auto plain = envelope::plaintext_meta(std::move(**meta), chunk_size_);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return std::optional<ObjectMeta>(std::move(*plain));
  }

  // The whole listing or none: one entry of impossible size fails it.
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix) {
    auto listing = inner_.list(prefix);
    if (!listing) return listing;
    for (auto& meta : *listing) {
      auto plain = envelope::plaintext_meta(std::move(meta), chunk_size_);
      if (!plain) return std::unexpected(std::move(plain.error()));
      meta = std::move(*plain);
    }
    return listing;
  }

  // The plaintext bytes written to `sink`.
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink) {
    if (backup::is_cleartext_key(key.text())) return inner_.get_to_sink(key, sink);
    const MemoryLoan memory(*this);
    envelope::OpeningSink opening(backup_key(), chunk_size_, sink, memory.bytes());
    auto crossed = inner_.get_to_sink(key, opening);
    if (auto failed = opening.take_error()) {
      return std::unexpected(envelope::stream_failure(*failed, key.text()));
    }
    if (!crossed) return std::unexpected(std::move(crossed.error()));
    auto total = std::move(opening).finish();
    if (!total) return std::unexpected(envelope::stream_failure(total.error(), key.text()));
    return *total;
  }

  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader,
                             std::uint64_t declared_length) {
    if (backup::is_cleartext_key(key.text())) {
      return inner_.put_stream(key, reader, declared_length);
    }
    if (auto fits = envelope::check_sealable(declared_length, chunk_size_); !fits) return fits;
    const MemoryLoan memory(*this);
    envelope::SealingReader sealing(backup_key(), reader, declared_length, chunk_size_,
                                    memory.bytes());
    auto stored =
        inner_.put_stream(key, sealing, envelope::sealed_size(declared_length, chunk_size_));
    if (auto failed = sealing.take_error()) {
      return std::unexpected(envelope::stream_failure(*failed, key.text()));
    }
    return stored;
  }

  // The wrapped transport, for the members that are not wrapped.
  std::remove_reference_t<Inner>& inner() { return inner_; }
  // The backup key, lent read-only (the object-name key is derived from it).
  std::span<const std::uint8_t, envelope::kKeyLen> backup_key() const {
    return key_.bytes().template first<envelope::kKeyLen>();
  }
  std::uint32_t chunk_size() const { return chunk_size_; }

 private:
  // The adapters' secure memory (envelope::AdapterMemory), made on first use
  // and lent to one streamed object after another; an adapter made while it
  // is lent (a stream inside another) makes its own. The adapter, declared
  // after the loan, zeroes the memory before the loan ends.
  class MemoryLoan {
   public:
    explicit MemoryLoan(EnvelopeTransport& owner) : owner_(owner) {
      // A transport serves one thread at a time, as the transports it wraps
      // do (a connection, a lease), so a flag of its own is enough.
      if (owner_.memory_lent_) return;
      if (owner_.memory_.empty()) {
        owner_.memory_ = SecretBytes::zeroed(envelope::adapter_memory_size(owner_.chunk_size_));
      }
      owner_.memory_lent_ = true;
      bytes_ = owner_.memory_.mutable_bytes();
    }
    MemoryLoan(const MemoryLoan&) = delete;
    MemoryLoan& operator=(const MemoryLoan&) = delete;
    ~MemoryLoan() {
      if (!bytes_.empty()) owner_.memory_lent_ = false;
    }
    std::span<std::uint8_t> bytes() const { return bytes_; }

   private:
    EnvelopeTransport& owner_;
    std::span<std::uint8_t> bytes_;
  };

  Inner inner_;
  SecretBytes key_;
  std::uint32_t chunk_size_;
  SecretBytes memory_;
  bool memory_lent_ = false;
};

}  // namespace qm
