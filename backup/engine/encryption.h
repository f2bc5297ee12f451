// Switching encryption on at a destination: the backup key, wrapped under a
// key derived from the user's passphrase, is written in the destination's
// encryption declaration, and the destination comes back sealed. Written
// once over the object interface of a plain destination (folder, object
// store, paired host); its only caller is the command confirming a pending
// encryption set-up.
//
// Only an empty destination that is not yet encrypted takes a declaration:
// objects stored before it would stay readable by anyone, and a declaration
// once there is never replaced (its key seals everything after it). The
// checks and the write are separate requests with no lease between them,
// so the declaration is read back after the write and must be the one
// written: of two set-ups racing at one destination, the one whose wrap was
// overwritten fails rather than seal later backups under a key the stored
// wrap no longer opens.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "backup/engine/generations.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/envelope_transport.h"
#include "backup/format/secret_bytes.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"
#include "records/json_text.h"

namespace qm {

// The Argon2id costs a declaration is written with: memory in KiB, passes
// and lanes.
struct KdfCosts {
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  friend bool operator==(const KdfCosts&, const KdfCosts&) = default;
};

namespace encryption {

// The bytes of the salt a passphrase's wrap is made with.
inline constexpr std::size_t kSaltBytes = 16;

// This build's own costs: what a new declaration is written with, and the
// least a passphrase change wraps with (19 MiB, two passes, one lane).
inline constexpr KdfCosts kBuildCosts{19456, 2, 1};

// Each of `stored` raised to `floor` where it is below: a declaration whose
// costs were lowered by whoever could write it gets this build's strength
// back at the next wrap, and one made stronger keeps its strength.
constexpr KdfCosts at_least(const KdfCosts& stored, const KdfCosts& floor) {
  return {std::max(stored.m_cost_kib, floor.m_cost_kib), std::max(stored.t_cost, floor.t_cost),
          std::max(stored.p_cost, floor.p_cost)};
}

}  // namespace encryption

// A plain transport that knows the destination it reaches.
template <class T>
concept HoldsDestinationId = requires(T& transport) {
  { transport.destination_id() } -> std::convertible_to<std::string>;
};

namespace encryption {

// BackupEncryptionDeclarationInvalid with a JSON reader's or writer's
// error: its message alone when it has no position, else "{message} at
// line {line} column {column}".
SvcFileError declaration_json_error(const records::TextError& error);

// The backup key as a declaration carries it under a passphrase: the salt
// and the wrapped key, each in standard padded base64.
struct PassphraseWrap {
  std::string salt;
  std::string wrapped_dek;
};

// Wraps `key` under the key-encryption key Argon2id derives from
// `passphrase` and a fresh 16-byte salt with `costs`. Costs Argon2id
// refuses (checked before anything is derived) and a derivation that fails
// are "the stored key material is malformed". The key-encryption key lives
// in secure memory and is wiped before this returns, on every path.
SvcResult<PassphraseWrap> wrap_under_passphrase(const SecretBytes& passphrase, const BackupKey& key,
                                                const KdfCosts& costs);

namespace establish_detail {

// The checks that need nothing from the destination: the portability floor
// (BackupEncryptionUnportableParameters), then the passphrase, which must
// not be empty (BackupEncryptionWrongKey): with the salt stored in the
// clear, anyone could unwrap a key wrapped under nothing.
SvcResult<void> check_request(const SecretBytes& passphrase, const KdfCosts& costs);

// BackupEncryptionAlreadyEstablished for a declaration found,
// BackupEncryptionDestinationNotEmpty for a generation listed.
SvcResult<void> check_unencrypted(const std::optional<EncryptionDeclaration>& found);
SvcResult<void> check_empty(const std::vector<GenerationSummary>& summaries);

// The declaration for `backup_key` under `passphrase`: a fresh 16-byte
// salt, the costs checked for Argon2id ("the stored key material is
// malformed", also for a key that is not 32 bytes or a derivation that
// fails), the key wrapped under the derived key-encryption key, which is
// wiped before this returns.
SvcResult<EncryptionDeclaration> new_declaration(const SecretBytes& passphrase,
                                                 const SecretBytes& backup_key,
                                                 const KdfCosts& costs);

// "backup_key_established" {destination_id, kdf, aead, m_cost_kib}.
void emit_established(std::string_view destination_id, const KdfCosts& costs);

// The chunk size of the declaration read back after the write: the read's
// error; BackupEncryptionStateMismatch "not encrypted"/"encrypted" when it
// is absent; BackupEncryptionAlreadyEstablished when its salt or wrapped
// key is not what was written (another set-up wrote after this one); else
// AeadDeclaration::check of it.
SvcResult<std::uint32_t> confirm_written(SvcResult<std::optional<EncryptionDeclaration>> reread,
                                         const EncryptionDeclaration& written);

}  // namespace establish_detail

// Encrypts the empty destination behind `transport` under `passphrase`
// with `backup_key` (32 bytes) and answers it sealed: an EnvelopeTransport
// over the transport with the key and the declaration's chunk size. In
// order, each failure leaving the destination as it was unless said:
//   1. BackupEncryptionUnportableParameters for a memory cost above 65536
//      KiB, and BackupEncryptionWrongKey for an empty passphrase, before
//      any request;
//   2. the declaration's read error (an unreadable declaration is reported
//      as such), or BackupEncryptionAlreadyEstablished when one is there;
//   3. the listing's error, or BackupEncryptionDestinationNotEmpty when it
//      holds a readable generation (the marker, the reserve, a lease or the
//      reclaim watermark do not count);
//   4. "the stored key material is malformed" for costs Argon2id refuses;
//   5. the put's error;
//   6. after "backup_key_established" is recorded, the re-read's failures
//      (confirm_written); the declaration written stays.
// The key-encryption key and, on every failure, the backup key are wiped.
template <BackupTransport T>
  requires HoldsDestinationId<T>
SvcResult<EnvelopeTransport<T>> establish_encryption(T transport, const SecretBytes& passphrase,
                                                     SecretBytes backup_key, KdfCosts costs) {
  using namespace establish_detail;
  if (auto request = check_request(passphrase, costs); !request) {
    return std::unexpected(std::move(request.error()));
  }
  auto found = EncryptionDeclaration::read(transport);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto plain = check_unencrypted(*found); !plain)
    return std::unexpected(std::move(plain.error()));
  auto summaries = generations::summarise(transport);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  if (auto empty = check_empty(*summaries); !empty)
    return std::unexpected(std::move(empty.error()));
  auto declaration = new_declaration(passphrase, backup_key, costs);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  const std::string body = declaration->to_json();
  if (auto put =
          transport.put(encryption_declaration::object_key(),
                        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      !put) {
    return std::unexpected(std::move(put.error()));
  }
  emit_established(std::string(transport.destination_id()), costs);
  auto chunk = confirm_written(EncryptionDeclaration::read(transport), *declaration);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return EnvelopeTransport<T>(std::forward<T>(transport), std::move(backup_key), *chunk);
}

}  // namespace encryption
}  // namespace qm
