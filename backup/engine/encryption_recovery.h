// Proving a recovery code against a destination before anything trusts it.
// The code is the backup key itself, so a transcribed code that reads
// cleanly (its checks pass) may still be another destination's: the key is
// proved by opening one stored manifest with it. Nothing at the destination
// changes; the only state is the process's count of failed unlocks of the
// destination, shared with wrong passphrases.
//
// Written once over the object interface of a plain destination (folder,
// object store, paired host): the declaration is read clear and the probe
// manifest as stored, still sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backup/engine/generations.h"
#include "backup/format/backup_key.h"
#include "backup/format/encryption_declaration.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"

namespace qm {

// What opening the probe manifest with a candidate key told.
enum class RecoveryCodeProof : std::uint8_t {
  Proved,            // the key opened it
  WrongDestination,  // it did not open: another key, or a damaged object
  NothingToProve,    // no manifest, or no declaration, to test the key against
};

namespace encryption {
namespace probe_detail {

// The id-less generation's manifest at the root, "manifest.json".
const ObjectKey& root_manifest_key();

// Of a listing under "generations", the greatest key in byte order that
// ends with "/manifest.json"; none when no key does.
std::optional<ObjectKey> newest_manifest_key(const std::vector<ObjectMeta>& listed);

// Opens `probe` with `candidate` and the declaration's chunk size, then
// counts and records the outcome for `destination_id`: opened, the count is
// cleared and "backup_recovery_code_imported" {destination_id} recorded;
// not opened, for any reason, the count rises by one and
// "backup_recovery_code_rejected" {destination_id, reason
// "wrong_destination", consecutive_failures} is recorded. The plaintext
// opened lives in secure memory and is wiped before this returns.
RecoveryCodeProof prove(std::span<const std::uint8_t> probe, const BackupKey& candidate,
                        std::uint32_t chunk_size, std::string_view destination_id);

}  // namespace probe_detail

// The stored bytes of one manifest to test a key against: the root
// "manifest.json" when it is there, else the greatest listed
// "generations/<id>/manifest.json" in byte order of the keys; none when the
// destination holds neither. Errors of the head, the listing and the get
// are answered unchanged.
template <BackupTransport T>
SvcResult<std::optional<std::vector<std::uint8_t>>> fetch_probe_manifest(T& transport) {
  using namespace probe_detail;
  std::optional<ObjectKey> probe;
  auto root = transport.head(root_manifest_key());
  if (!root) return std::unexpected(std::move(root.error()));
  if (*root) {
    probe = root_manifest_key();
  } else {
    auto listed = transport.list(generations::kListingPrefix);
    if (!listed) return std::unexpected(std::move(listed.error()));
    probe = newest_manifest_key(*listed);
    if (!probe) return std::nullopt;
  }
  auto stored = transport.get(*probe);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::optional(std::move(*stored));
}

// Proves `candidate` (decoded by the caller from a recovery code) against
// the destination, counting under `destination_id`:
//   - the probe's errors unchanged, NothingToProve without a probe;
//   - the declaration's read error unchanged, NothingToProve without one;
//   - AeadDeclaration::check's error unchanged;
//   - else Proved or WrongDestination (probe_detail::prove).
// NothingToProve and errors record nothing and leave the count as it was.
template <BackupTransport T>
SvcResult<RecoveryCodeProof> unlock_with_recovery_code(T& transport, const BackupKey& candidate,
                                                       std::string_view destination_id) {
  auto probe = fetch_probe_manifest(transport);
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (!*probe) return RecoveryCodeProof::NothingToProve;
  auto declaration = EncryptionDeclaration::read(transport);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  if (!*declaration) return RecoveryCodeProof::NothingToProve;
  auto chunk = AeadDeclaration::check(**declaration);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return probe_detail::prove(**probe, candidate, *chunk, destination_id);
}

}  // namespace encryption
}  // namespace qm
