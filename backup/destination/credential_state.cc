#include "backup/destination/credential_state.h"

#include <variant>

namespace qm::destination_dispatch {
namespace credential_state_detail {

template <class Found>
CredentialState state_of(const std::expected<std::optional<Found>, KeyStoreFailure>& read) {
  if (!read) return CredentialState::Unreadable;
  return read->has_value() ? CredentialState::Held : CredentialState::NotSaved;
}

}  // namespace credential_state_detail

CredentialState credential_state(DestinationCredentialStore& store,
                                 const destination::StoredEntry& entry) {
  using credential_state_detail::state_of;
  if (std::holds_alternative<destination::HostLocation>(entry.location)) {
    return state_of(store.get_host_secret(entry.id));
  }
  return state_of(store.get_object_store_credential(entry.id));
}

}  // namespace qm::destination_dispatch
