// The credential store of the desktop: its Secret Service
// (platform/secret_service.h) behind the `SecretStoreBackend` seam. The setup
// hook makes one for the process and hands it to both adapters.
//
// It connects at its first operation, never when it is made, and keeps the
// outcome: after a failed connection every operation answers `NoBackend`
// without touching D-Bus, even if a Secret Service appears later. Each value
// read is copied into `SecretBytes` and libsecret's copy released at once.
#pragma once

#include <memory>

#include "backup/format/secret_store.h"

namespace qm {

std::shared_ptr<SecretStoreBackend> secret_service_store();

}  // namespace qm
