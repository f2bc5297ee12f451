/*
 * Carries the non-template half of the encrypted transport: size arithmetic, whole-body sealing
 * and opening, and the mapping of envelope failures to service errors. A whole body being stored
 * goes through check_sealable and then seal_whole, while one being fetched goes through
 * open_whole. Streamed bodies use only the size check and stream_failure from here. The functions
 * share no mutable state, so the chunk size and key come in with each call and must be the ones
 * the object was sealed with.
 */
#include "backup/format/envelope_transport.h"

#include <algorithm>
#include <array>

#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"

namespace qm {
namespace envelope_transport_detail {

// Keep the count in the type equal to the number of entries. A spare slot would hold an empty
// view, and an empty key would then match as a control key.
constexpr std::array<std::string_view, 5> kCleartextKeys = {
    ".lease",
    ".quillmark-backup-reserve",
    ".quillmark-backup-reclaim.json",
    ".quillmark-backup-encryption.json",
    ".quillmark-backup-destination.json",
};

SvcFileError malformed(std::string_view key, std::uint64_t size) {
  return svc_error::BackupEncryptionObjectMalformed{std::string(key), size,
                                                    envelope::kSmallestSealed};
}

SvcFileError from_envelope(EnvelopeError error, std::string_view key) {
  // An EnvelopeError carries no stored size, so 0 is reported here; open_whole, which holds the
  // bytes, gives the real one. Any value other than Malformed is reported as corrupt.
  if (error == EnvelopeError::Malformed) return malformed(key, 0);
  return svc_error::BackupEncryptionObjectCorrupt{std::string(key)};
}

}  // namespace envelope_transport_detail

using namespace envelope_transport_detail;

bool backup::is_cleartext_key(std::string_view key) {
  return std::ranges::find(kCleartextKeys, key) != kCleartextKeys.end();
}

std::uint64_t envelope::largest_sealable_plaintext(std::uint32_t chunk_size) {
  // Bisection for the largest n whose sealed size fits; sealed_size grows
  // with n, so the fitting lengths are one run from 0.
  std::uint64_t lo = 0;
  std::uint64_t hi = kObjectSizeLimit;
  while (lo < hi) {
    // Rounds up so that each step shrinks the range. With lo = 4 and hi = 5, mid is 5; rounding
    // down would give 4, and lo = mid would then loop forever.
    const std::uint64_t mid = lo + (hi - lo + 1) / 2;
    if (sealed_size(mid, chunk_size) <= kObjectSizeLimit) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

SvcResult<void> envelope::check_sealable(std::uint64_t size, std::uint32_t chunk_size) {
  const std::uint64_t limit = largest_sealable_plaintext(chunk_size);
  if (size > limit) return std::unexpected(svc_error::DestinationObjectTooLarge{size, limit});
  return {};
}

SvcFileError envelope::stream_failure(const EnvelopeStreamError& error, std::string_view key) {
  using Stream = EnvelopeStreamError;
  return std::visit(
      [key](const auto& failure) -> SvcFileError {
        using F = std::decay_t<decltype(failure)>;
        if constexpr (std::is_same_v<F, EnvelopeError>) {
          return from_envelope(failure, key);
        } else if constexpr (std::is_same_v<F, Stream::Source>) {
          return svc_error::BackupIo{"read", std::string(failure.error.kind_text())};
        } else if constexpr (std::is_same_v<F, Stream::Sink>) {
          return svc_error::BackupIo{"stream", std::string(failure.error.kind_text())};
        } else {
          // The last branch takes whatever alternative remains and needs its arrived and declared
          // fields, so a new alternative without them fails to compile until it gets its own
          // branch.
          return svc_error::BackupIo{
              "write", byte_stream::declared_length_reason(failure.arrived, failure.declared)};
        }
      },
      error.value);
}

SvcResult<std::vector<std::uint8_t>> envelope::seal_whole(
    std::span<const std::uint8_t> body, std::span<const std::uint8_t, kKeyLen> key,
    std::uint32_t chunk_size, std::string_view name) {
  SpanReader plain(body);
  SealingReader sealing(key, plain, body.size(), chunk_size);
  // One allocation, at the size the sealed form must have.
  std::vector<std::uint8_t> sealed(sealed_size(body.size(), chunk_size));
  std::size_t filled = 0;
  IoResult<std::size_t> n = 0;
  do {
    // A read may return less than asked, so each pass offers only the unfilled tail. The loop ends
    // on an error, on a read of 0, or once the buffer is full.
    n = sealing.read(std::span(sealed).subspan(filled));
    if (n) filled += *n;
  } while (n && *n != 0 && filled < sealed.size());
  // Asked before n, because the typed error tells a sealing failure from a source failure, while n
  // gives only an I/O category.
  if (auto failed = sealing.take_error()) return std::unexpected(stream_failure(*failed, name));
  if (!n) return std::unexpected(svc_error::BackupIo{"write", std::string(n.error().kind_text())});
  return sealed;
}

SvcResult<std::vector<std::uint8_t>> envelope::open_whole(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t, kKeyLen> key,
    std::uint32_t chunk_size, std::string_view name) {
  auto plain = open_to_vec(chunk_size, key, sealed);
  if (plain) return std::move(*plain);
  if (plain.error() == EnvelopeError::Malformed) {
    return std::unexpected(malformed(name, sealed.size()));
  }
  return std::unexpected(svc_error::BackupEncryptionObjectCorrupt{std::string(name)});
}

SvcResult<ObjectMeta> envelope::plaintext_meta(ObjectMeta meta, std::uint32_t chunk_size) {
  // Must come before the size conversion: control objects are stored unsealed, so a short one
  // would be rejected as malformed and a longer one given a wrong size.
  if (backup::is_cleartext_key(meta.key)) return meta;
  const auto plain = plaintext_size(meta.size, chunk_size);
  if (!plain) return std::unexpected(malformed(meta.key, meta.size));
  meta.size = *plain;
  return meta;
}

}  // namespace qm
