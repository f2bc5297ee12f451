// Changing the passphrase of an encrypted destination: the backup key, which
// the caller has already unlocked (with the current passphrase or with the
// recovery code), is wrapped under a key-encryption key derived from the new
// passphrase and a fresh salt, and the declaration is rewritten with that
// salt and wrap and nothing else changed. No stored object is touched: the
// key that seals them stays the same, and so the recovery code, which is
// that key, stays valid.
//
// Written once over the object interface of a plain destination (folder,
// object store, paired host): the declaration is a clear object. The write
// and its read-back are separate requests with no lease between them, so of
// two changes racing at one destination the one whose write was overwritten
// learns it from the read-back and fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "backup/engine/encryption.h"
#include "backup/format/backup_key.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/key_unlock.h"
#include "backup/format/secret_bytes.h"
#include "backup/objects/object_interface.h"
#include "errors/error.h"

namespace qm::encryption {
namespace rewrap_detail {

// Why a rotation stopped: the error it answers and, when the stop is
// recorded as "backup_key_rewrap_failed", the reason written.
struct Stop {
  SvcFileError error;
  std::optional<RewrapFailure> reason;
};
template <class T>
using Step = std::expected<T, Stop>;

// The declaration to store: its JSON and the wrapped key it carries.
struct Rewrapped {
  std::string json;
  std::string wrapped_dek;
  std::uint32_t m_cost_kib = 0;
};

// An empty new passphrase is refused (BackupEncryptionWrongKey,
// "empty_passphrase"): with the salt stored in the clear, anyone could
// unwrap a key wrapped under nothing.
Step<void> check_passphrase(const SecretBytes& new_passphrase);

// The declaration read: its read error unchanged, with no event; absent is
// BackupEncryptionStateMismatch "not encrypted"/"encrypted", "not_encrypted".
Step<EncryptionDeclaration> require_declaration(
    SvcResult<std::optional<EncryptionDeclaration>> found);

// Everything between the read and the write, with nothing asked of the
// destination: the KDF must be Argon2id 0x13 (no event), the memory cost
// within the portability floor ("unportable_params"); the key is wrapped
// under the new passphrase with the declaration's costs raised to `floor`
// where below it, and the copy carries the costs used (whoever can write
// the declaration could have lowered them, and a recovery must not keep
// them weak); "the stored key material is malformed" for costs Argon2id
// refuses, no event; the
// copy with the new salt and wrap is written to JSON and read back (a JSON
// error through declaration_json_error, no event), and must unwrap with the
// new passphrase before it is stored ("rewrap_unproven", the unwrap's
// error). The key unwrapped to prove it is dropped unread: it is `key` by
// construction.
Step<Rewrapped> rewrap(const EncryptionDeclaration& declaration, const BackupKey& key,
                       const SecretBytes& new_passphrase, const KdfCosts& floor);

// The declaration read back after the write: the read's error unchanged,
// with no event; absent, or with another wrapped key than the one written,
// is "the declaration changed underneath this rotation; another passphrase
// change reached this destination first" ("concurrent_rotation").
Step<void> confirm_rewrapped(SvcResult<std::optional<EncryptionDeclaration>> reread,
                             const Rewrapped& written);

// The stop's error, after its event when it has a reason.
SvcFileError stopped(Stop stop, std::string_view destination_id, RewrapSource source);

}  // namespace rewrap_detail

// Rewraps the destination's backup key `key` under `new_passphrase` (its
// bytes as given) and rewrites the declaration with the new salt and wrap
// and costs of at least this build's own (kBuildCosts), every other field
// as read. A declaration with lower costs still opens before the rewrap. In order, with
// "backup_key_rewrap_failed" {destination_id, reason, source} recorded where a reason is named:
//   1. an empty passphrase, before any request ("empty_passphrase");
//   2. the declaration's read error, or none there ("not_encrypted");
//   3. the checks and the proof of rewrap_detail::rewrap;
//   4. the put's error, unchanged;
//   5. the read-back of confirm_rewrapped.
// Until the put the destination is unchanged. On success
// "backup_key_rewrapped" {destination_id, kdf, aead, m_cost_kib, source} is
// recorded, with the memory cost written. The destination id of the events is the one the transport
// holds.
template <BackupTransport T>
  requires HoldsDestinationId<T>
SvcResult<void> rewrap_backup_key(T& transport, const BackupKey& key,
                                  const SecretBytes& new_passphrase, RewrapSource source) {
  using namespace rewrap_detail;
  const std::string destination_id(transport.destination_id());
  const auto fail = [&](Stop stop) {
    return std::unexpected(stopped(std::move(stop), destination_id, source));
  };
  if (auto usable = check_passphrase(new_passphrase); !usable) {
    return fail(std::move(usable.error()));
  }
  auto declaration = require_declaration(EncryptionDeclaration::read(transport));
  if (!declaration) return fail(std::move(declaration.error()));
  auto rewrapped = rewrap(*declaration, key, new_passphrase, kBuildCosts);
  if (!rewrapped) return fail(std::move(rewrapped.error()));
  const std::string& body = rewrapped->json;
  if (auto put =
          transport.put(encryption_declaration::object_key(),
                        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      !put) {
    return put;
  }
  if (auto confirmed = confirm_rewrapped(EncryptionDeclaration::read(transport), *rewrapped);
      !confirmed) {
    return fail(std::move(confirmed.error()));
  }
  backup_key::emit_rewrapped(destination_id, source, rewrapped->m_cost_kib);
  return {};
}

}  // namespace qm::encryption
