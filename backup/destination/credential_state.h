// Whether this computer holds the secret a saved destination needs: the
// shared secret of a paired host, or the access key pair of an object store,
// as the credential store answers for the registry entry's id. The
// descriptions of saved destinations and the removal disclosure show it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "backup/destination/destination_registry.h"
#include "backup/format/credential_store.h"

namespace qm {

enum class CredentialState : std::uint8_t {
  Held,        // the store holds the entry's secret
  NotSaved,    // the store answered and holds none
  Unreadable,  // the store could not be read
};

constexpr std::array<std::string_view, 3> record_words(CredentialState) {
  return {"held", "not_saved", "unreadable"};
}

namespace destination_dispatch {

// Reads the secret of `entry`'s kind under its id (the kind's read_secret,
// kind_list.h): `get_host_secret` for a paired host,
// `get_object_store_credential` for an object store. Cannot fail: a store that fails answers
// Unreadable. What was read is dropped (and zeroed) at once.
CredentialState credential_state(DestinationCredentialStore& store,
                                 const destination::StoredEntry& entry);

}  // namespace destination_dispatch
}  // namespace qm
