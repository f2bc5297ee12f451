// EncryptionDeclaration: the one clear object ".quillmark-backup-encryption.json"
// at an encrypted destination, saying how everything else there is
// protected — the key derivation and its costs, the cipher and chunk size of
// sealed objects, the nonce scheme, how object names are keyed — and
// carrying the backup key wrapped under the passphrase.
//
// Its presence makes a destination encrypted. It is read afresh by every
// opening and judged in two steps: `accept` (the version and the key-naming
// scheme, whatever the caller) and `AeadDeclaration::check` (the cipher and
// chunking, run by whoever is about to use it). It is written only with
// costs that pass the portability floor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format/backup_key.h"
#include "backup/format/secret_bytes.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"
#include "records/json_text.h"
#include "records/record.h"

namespace qm {

struct EncryptionDeclaration;

struct KdfDeclaration {
  std::string id;       // "argon2id"
  std::string version;  // "0x13"
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  std::string salt;  // base64 of 16 bytes

  static constexpr auto kRecord =
      records::record<KdfDeclaration>("KdfDeclaration", records::field("id", &KdfDeclaration::id),
                                      records::field("version", &KdfDeclaration::version),
                                      records::field("m_cost_kib", &KdfDeclaration::m_cost_kib),
                                      records::field("t_cost", &KdfDeclaration::t_cost),
                                      records::field("p_cost", &KdfDeclaration::p_cost),
                                      records::field("salt", &KdfDeclaration::salt));
  friend bool operator==(const KdfDeclaration&, const KdfDeclaration&) = default;
};

struct AeadDeclaration {
  std::string id;  // "xchacha20poly1305"
  std::uint64_t nonce_len = 0;
  std::uint64_t tag_len = 0;
  std::uint64_t overhead = 0;
  std::optional<std::uint32_t> chunk_bytes;  // absent and null read as none

  static constexpr auto kRecord = records::record<AeadDeclaration>(
      "AeadDeclaration", records::field("id", &AeadDeclaration::id),
      records::field("nonce_len", &AeadDeclaration::nonce_len),
      records::field("tag_len", &AeadDeclaration::tag_len),
      records::field("overhead", &AeadDeclaration::overhead),
      records::optional("chunk_bytes", &AeadDeclaration::chunk_bytes));

  // The plaintext chunk size of every sealed object at the destination, or
  // `BackupEncryptionDeclarationInvalid` naming the first fault: the cipher
  // (id and tag), the nonce scheme and version, the nonce length and
  // overhead (the cipher's reason again), a missing chunk size, a chunk size
  // that is not a power of two from 65536 to 16777216. The key derivation
  // and the key naming are not looked at.
  static SvcResult<std::uint32_t> check(const EncryptionDeclaration& declaration);

  friend bool operator==(const AeadDeclaration&, const AeadDeclaration&) = default;
};

struct KeyNamingDeclaration {
  std::string scheme;

  static constexpr auto kRecord = records::record<KeyNamingDeclaration>(
      "KeyNamingDeclaration", records::field("scheme", &KeyNamingDeclaration::scheme));
  friend bool operator==(const KeyNamingDeclaration&, const KeyNamingDeclaration&) = default;
};

// The declaration's members with the wrapped key and the salt left out, as
// each backup manifest of an encrypted destination records them.
struct PublicKdfParameters {
  std::string id;
  std::string version;
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;

  static constexpr auto kRecord = records::record<PublicKdfParameters>(
      "PublicKdfParameters", records::field("id", &PublicKdfParameters::id),
      records::field("version", &PublicKdfParameters::version),
      records::field("m_cost_kib", &PublicKdfParameters::m_cost_kib),
      records::field("t_cost", &PublicKdfParameters::t_cost),
      records::field("p_cost", &PublicKdfParameters::p_cost));
  friend bool operator==(const PublicKdfParameters&, const PublicKdfParameters&) = default;
};

struct PublicEncryptionParameters {
  std::uint32_t declaration_version = 0;
  PublicKdfParameters kdf;
  AeadDeclaration aead;  // written with chunk_bytes null when absent
  std::string nonce_scheme;
  KeyNamingDeclaration key_naming;

  static constexpr auto kRecord = records::record<PublicEncryptionParameters>(
      "PublicEncryptionParameters",
      records::field("declaration_version", &PublicEncryptionParameters::declaration_version),
      records::field("kdf", &PublicEncryptionParameters::kdf),
      records::field("aead", &PublicEncryptionParameters::aead),
      records::field("nonce_scheme", &PublicEncryptionParameters::nonce_scheme),
      records::field("key_naming", &PublicEncryptionParameters::key_naming));
  friend bool operator==(const PublicEncryptionParameters&,
                         const PublicEncryptionParameters&) = default;
};

struct EncryptionDeclaration {
  static constexpr std::string_view kObjectKey = ".quillmark-backup-encryption.json";
  // The version this build writes and the only one it uses.
  static constexpr std::uint32_t kVersion = 2;
  static constexpr std::string_view kKdfId = "argon2id";
  static constexpr std::string_view kKdfVersion = "0x13";
  static constexpr std::string_view kAeadId = "xchacha20poly1305";
  static constexpr std::uint64_t kNonceLen = 19;
  static constexpr std::uint64_t kTagLen = 16;
  static constexpr std::uint64_t kOverhead = kNonceLen + kTagLen;
  static constexpr std::uint32_t kChunkBytes = 1'048'576;
  static constexpr std::string_view kNonceScheme = "stream-chunk-counter";
  static constexpr std::string_view kKeyNamingScheme = "form-ii-hmac-sha256-content-leaves";
  // The largest Argon2 memory cost a declaration is written with, so that a
  // backup stays recoverable on a smaller machine.
  static constexpr std::uint32_t kPortableMemoryKib = 65'536;

  std::uint32_t declaration_version = 0;
  KdfDeclaration kdf;
  AeadDeclaration aead;
  std::string nonce_scheme;
  KeyNamingDeclaration key_naming;
  std::string wrapped_dek;  // base64 of the 72-byte wrapped backup key

  static constexpr auto kRecord = records::record<EncryptionDeclaration>(
      "EncryptionDeclaration",
      records::field("declaration_version", &EncryptionDeclaration::declaration_version),
      records::field("kdf", &EncryptionDeclaration::kdf),
      records::field("aead", &EncryptionDeclaration::aead),
      records::field("nonce_scheme", &EncryptionDeclaration::nonce_scheme),
      records::field("key_naming", &EncryptionDeclaration::key_naming),
      records::field("wrapped_dek", &EncryptionDeclaration::wrapped_dek));

  // A declaration of this build: version 2, the given Argon2id costs, salt
  // and wrapped key (base64), and the constants above.
  static EncryptionDeclaration established(std::uint32_t m_cost_kib, std::uint32_t t_cost,
                                           std::uint32_t p_cost, std::string salt,
                                           std::string wrapped_dek);

  // Reads the object's bytes: one JSON object (white space around it only),
  // every member required except aead.chunk_bytes, unknown members skipped,
  // a repeated member refused, numbers non-negative integers of their
  // width. The array form of the records engine is refused at every level.
  // Nothing is judged beyond the shape.
  static std::expected<EncryptionDeclaration, records::TextError> from_json(std::string_view bytes);

  // Reads and accepts the object's bytes, as every reader of a destination
  // does: unreadable bytes, a newer version or another key-naming scheme give
  // `BackupEncryptionDeclarationInvalid`, versions 0 and 1
  // `BackupDestinationFormatRetired`. The caller still runs
  // AeadDeclaration::check before using it.
  static SvcResult<EncryptionDeclaration> accept(std::string_view bytes);

  // Whether `destination` is encrypted: none when the declaration object is
  // absent (DestinationObjectMissing, the one answer that means "not
  // encrypted"), else the accepted declaration. Every other failure of the
  // get (the store down, an object too large) is returned unchanged, and a
  // folder that has gone answers its DestinationUnavailable: neither is ever
  // taken for "not encrypted". At a sealed destination the
  // declaration is a clear object, so every transport reads the same bytes.
  template <BackupTransport T>
  static SvcResult<std::optional<EncryptionDeclaration>> read(T& destination);

  // The object's bytes: pretty-printed (two-space indent, no final line
  // break), members in their order, chunk_bytes left out when absent.
  std::string to_json() const;

  // The backup key this declaration wraps, unwrapped with the passphrase's
  // bytes as given (no trimming, no normalisation; empty accepted). Refuses,
  // in this order: the cipher and chunking (AeadDeclaration::check), the key
  // naming, a KDF other than Argon2id 0x13, malformed base64 (salt, then
  // wrapped key), costs or salt outside argon2id::within_limits ("the stored
  // key material is malformed", with nothing derived), then a derivation
  // that fails (the same) and a wrapped key that does not open
  // (`BackupEncryptionWrongKey`). Counts nothing and emits nothing; the key-
  // encryption key is wiped on every path. Defined in key_unlock.cc.
  SvcResult<BackupKey> unwrap_with_passphrase(const SecretBytes& passphrase) const;

  PublicEncryptionParameters public_parameters() const;
  EncryptionDeclaration clone() const { return *this; }

  friend bool operator==(const EncryptionDeclaration&, const EncryptionDeclaration&) = default;
};

namespace encryption_declaration {

// The one key-naming scheme this build derives object names in; another is
// refused with `BackupEncryptionDeclarationInvalid`, by `accept` and by the
// unwrap, rather than guessed at.
SvcResult<void> check_key_naming(const EncryptionDeclaration& declaration);

// The portability floor, checked before a declaration is written
// (establishment and rotation): a memory cost above 65536 KiB is refused
// with `BackupEncryptionUnportableParameters`.
SvcResult<void> check_portable(const KdfDeclaration& kdf);

// The key ".quillmark-backup-encryption.json".
const ObjectKey& object_key();

// What a get of the declaration object tells, as `read` answers it.
SvcResult<std::optional<EncryptionDeclaration>> read_stored(
    SvcResult<std::vector<std::uint8_t>> got);

}  // namespace encryption_declaration

namespace encryption_declaration {

// A folder's objects read as absent once the folder itself has gone; for
// the declaration that would turn a destination unplugged or removed into
// "not encrypted". So an absent declaration at a folder (behind any
// wrappers) is believed only while the folder is there.
template <class T>
SvcResult<void> confirm_present(T& destination) {
  if constexpr (KeepsReserve<T>) {
    if (auto space = destination.available_space(); !space) {
      return std::unexpected(std::move(space.error()));
    }
  } else if constexpr (requires { destination.inner(); }) {
    return confirm_present(destination.inner());
  }
  return {};
}

}  // namespace encryption_declaration

template <BackupTransport T>
SvcResult<std::optional<EncryptionDeclaration>> EncryptionDeclaration::read(T& destination) {
  auto found =
      encryption_declaration::read_stored(destination.get(encryption_declaration::object_key()));
  if (found && !*found) {
    if (auto present = encryption_declaration::confirm_present(destination); !present) {
      return std::unexpected(std::move(present.error()));
    }
  }
  return found;
}
}  // namespace qm
