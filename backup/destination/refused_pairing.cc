/*
 * Takes back a saved host pairing after a failure that says the pairing was not recorded. The
 * registry entry goes first, then the stored secret, and one audit event reports what became of
 * each. Both steps first compare what is stored now with what the failed attempt used, so a newer
 * pairing under the same entry id is kept.
 */
#include "backup/destination/refused_pairing.h"

#include "backup/destination/destination_registry.h"
#include "backup/objects/errors/destination.h"
#include "toolkit/audit_emit.h"

namespace qm::destination_dispatch {
namespace refused_pairing_detail {

// Removes the entry while it still holds `location`, on a fresh read of
// the registry under its save lock; whether it went.
bool remove_entry(const std::filesystem::path& app_data, std::string_view entry_id,
                  const destination::HostLocation& location) {
  bool removed = false;
  const auto saved = destination::DestinationRegistry::edit_file(
      app_data, [&](destination::DestinationRegistry& registry) {
        const destination::StoredEntry* entry = registry.find(entry_id);
        // An entry that is gone or now holds another location is left alone, and remove is not
        // even called.
        removed = entry != nullptr && entry->location == destination::StoredAddress{location} &&
                  registry.remove(entry_id);
        return removed;
      });
  // The flag is set before the edit is saved, so it counts only when the save succeeded too.
  return saved.has_value() && removed;
}

// Deletes the stored secret while it is still `secret` (any, when null);
// whether it went.
bool forget_secret(DestinationCredentialStore& store, std::string_view entry_id,
                   const SecretBytes* secret) {
  const auto stored = HostKind::read_secret(store, entry_id);
  // A store that fails and a store without a secret both answer false.
  if (!stored || !*stored) return false;
  if (secret != nullptr && !(**stored == *secret)) return false;
  return HostKind::forget_secret(store, entry_id).has_value();
}

}  // namespace refused_pairing_detail

// True means the failure was of this kind and was handled, not that anything was removed. Any
// other failure returns false with nothing touched.
bool forget_refused_pairing(BackupSession& session, const SvcFileError& failure,
                            const UsedPairing& used) {
  using namespace refused_pairing_detail;
  const auto* refused = failure.get<svc_error::DestinationPairingNotRecorded>();
  if (refused == nullptr) return false;
  const bool removed = remove_entry(session.app_data_dir(), used.entry_id, used.location);
  // Runs whatever the removal answered, so the event may show entry_removed false and
  // host_pairing_forgotten true.
  const bool forgotten = forget_secret(session.credential_store(), used.entry_id, used.secret);
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed,
                           "backup_destination_pairing_forgotten",
                           {{"run_id", used.run_id},
                            {"entry_id", used.entry_id},
                            {"kind", HostKind::kEventWord},
                            {"out_of_space", refused->out_of_space},
                            {"entry_removed", removed},
                            {"host_pairing_forgotten", forgotten}});
  return true;
}

}  // namespace qm::destination_dispatch
