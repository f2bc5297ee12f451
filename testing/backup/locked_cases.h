// The ways an encrypted destination opens locked rather than failing: what
// this computer's passphrase store allows or answers, and the reason the
// open gives. The folder's tests and the registered destinations' suite
// run the same table.
#pragma once

#include <optional>
#include <vector>

#include "backup/destination/destination_dispatch_open.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_store.h"

namespace qm::testing {

struct LockedCase {
  const char* name;
  PassphraseStorePolicy policy;
  std::optional<KeyStoreFailureKind> failure;
  DestinationLockedReason reason;
};

inline std::vector<LockedCase> locked_cases() {
  return {
      {"nothing remembered", PassphraseStorePolicy::automatic(), std::nullopt,
       DestinationLockedReason::no_entry},
      {"store switched off", PassphraseStorePolicy::disabled(), std::nullopt,
       DestinationLockedReason::policy_disabled},
      {"store not answering", PassphraseStorePolicy::automatic(), KeyStoreFailureKind::NoBackend,
       DestinationLockedReason::store_unavailable},
  };
}

}  // namespace qm::testing
