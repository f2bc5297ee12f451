/*
 * Holds the parts of the recovery-code check that need no transport: choosing which stored
 * manifest to try a key on, and turning that try into a verdict. The header's templates do the
 * requests and call prove last, with the manifest's bytes and the declared chunk size in hand, so
 * a failed request cannot raise the count of failed unlocks.
 */
#include "backup/engine/encryption_recovery.h"

#include "backup/destination/destination_layout.h"
#include "backup/format/envelope_stream.h"
#include "backup/format/key_unlock.h"
#include "toolkit/audit_emit.h"

namespace qm::encryption::probe_detail {

constexpr std::string_view kManifestEnding = "/manifest.json";

const ObjectKey& root_manifest_key() {
  static const ObjectKey key = destination::manifest_object_key(std::nullopt).value();
  return key;
}

std::optional<ObjectKey> newest_manifest_key(const std::vector<ObjectMeta>& listed) {
  std::optional<ObjectKey> newest;
  for (const ObjectMeta& meta : listed) {
    // The slash in the ending keeps out a name such as "old-manifest.json". Keys compare as text,
    // so "generations/9/manifest.json" beats "generations/10/manifest.json".
    if (!meta.key.ends_with(kManifestEnding) || (newest && meta.key <= newest->text())) continue;
    // A name that is no key could not be fetched; the transports list none.
    if (auto key = ObjectKey::parse(meta.key)) newest = std::move(*key);
  }
  return newest;
}

RecoveryCodeProof prove(std::span<const std::uint8_t> probe, const BackupKey& candidate,
                        std::uint32_t chunk_size, std::string_view destination_id) {
  // Opened only to see that it opens: the plaintext is released, and wiped,
  // before anything is recorded.
  const bool opened = envelope::open_to_secret(chunk_size, candidate.bytes(), probe).has_value();
  if (opened) {
    UnlockFailures::clear(destination_id);
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_recovery_code_imported",
                             {{"destination_id", destination_id}});
    return RecoveryCodeProof::Proved;
  }
  // Counted before the event is emitted, because the event carries the count that this call
  // returns.
  const std::uint32_t failures = UnlockFailures::record(destination_id);
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "backup_recovery_code_rejected",
                           {{"destination_id", destination_id},
                            {"reason", "wrong_destination"},
                            {"consecutive_failures", failures}});
  return RecoveryCodeProof::WrongDestination;
}

}  // namespace qm::encryption::probe_detail
