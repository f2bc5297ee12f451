/*
 * Reduces a credential store's answer about one saved destination to held, not saved or
 * unreadable. The type of the entry's location selects the reader for its kind, and state_of then
 * drops the secret.
 */
#include "backup/destination/credential_state.h"

#include <variant>

namespace qm::destination_dispatch {
namespace credential_state_detail {

template <class Found>
CredentialState state_of(const std::expected<std::optional<Found>, KeyStoreFailure>& read) {
  // Comes first because a failed read has no optional to inspect.
  if (!read) return CredentialState::Unreadable;
  return read->has_value() ? CredentialState::Held : CredentialState::NotSaved;
}

}  // namespace credential_state_detail

CredentialState credential_state(DestinationCredentialStore& store,
                                 const destination::StoredEntry& entry) {
  return std::visit(
      [&](const auto& at) {
        return credential_state_detail::state_of(
            KindOf<decltype(at)>::read_secret(store, entry.id));
      },
      entry.location);
}

}  // namespace qm::destination_dispatch
