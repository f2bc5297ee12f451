// A pairing the paired host refused to record is forgotten on this
// computer. The host never answered a request signed with it, so it shows
// the pairing's code again, and whichever computer uses that code next
// owns the pairing's folder there; an entry kept here would reach that
// computer's backups with the same secret. Nothing of the pairing was ever
// stored at the host, so nothing is lost: the user pairs again.
//
// The entry goes only while it still holds the location the refused request
// went to, and the shared secret only while the store still holds the one
// it was signed with, so that a pairing saved again meanwhile stays.
//
// Event, on "quillmark.bundle_lifecycle_failed" (WARN):
//   backup_destination_pairing_forgotten  run_id, entry_id, kind
//       "quillmark_host", out_of_space, entry_removed, host_pairing_forgotten
#pragma once

#include <concepts>
#include <string_view>

#include "backup/destination/host_kind.h"
#include "backup/format/backup_session.h"
#include "backup/format/secret_bytes.h"
#include "errors/error.h"

namespace qm::destination_dispatch {

// The pairing a request to a saved paired host was signed with.
struct UsedPairing {
  std::string_view entry_id;
  const destination::HostLocation& location;
  // The secret it was signed with; null when the caller did not keep it
  // (a connect, which read it from the store a moment before): then the one
  // stored under the entry goes with the entry.
  const SecretBytes* secret;
  std::string_view run_id;
};

// When `failure` is DestinationPairingNotRecorded, forgets `used` (entry
// and secret, as above) and answers true; otherwise does nothing and
// answers false. A registry or store that fails leaves what it holds.
bool forget_refused_pairing(BackupSession& session, const SvcFileError& failure,
                            const UsedPairing& used);

// The same after the connect of a saved destination at `location` failed:
// only a paired host refuses to record a pairing, so at any other kind
// nothing is done.
template <class Location>
bool forget_refused_connect(BackupSession& session, const SvcFileError& failure,
                            std::string_view entry_id, const Location& location,
                            std::string_view run_id) {
  if constexpr (std::same_as<Location, destination::HostLocation>) {
    return forget_refused_pairing(session, failure, {entry_id, location, nullptr, run_id});
  } else {
    return false;
  }
}

}  // namespace qm::destination_dispatch
