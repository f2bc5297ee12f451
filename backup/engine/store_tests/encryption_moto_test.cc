// Switching encryption on, changing its passphrase and proving a recovery
// code at a real S3-compatible store (moto on loopback, the CTest fixture
// "object_store"): the cases the folder runs, over the object-store
// transport.
#include <gtest/gtest.h>

#include "testing/backup/establish_suite.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/rewrap_suite.h"

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStore, EstablishEncryption, MotoPathStyle);
INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStore, RewrapBackupKey, MotoPathStyle);
INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStore, UnlockWithRecoveryCode, MotoPathStyle);
}  // namespace qm::testing
