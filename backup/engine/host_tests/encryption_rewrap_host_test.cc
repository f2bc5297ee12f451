// Changing the passphrase and proving a recovery code at a paired host (the
// real quillmark-host on loopback): the cases the folder runs, over the host
// transport, each destination a host of its own with empty storage, as the
// declaration sits at the root of a pairing's storage.
#include <gtest/gtest.h>

#include "testing/backup/host_destination.h"
#include "testing/backup/rewrap_suite.h"

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, RewrapBackupKey, HostDestination);
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, UnlockWithRecoveryCode, HostDestination);
}  // namespace qm::testing
