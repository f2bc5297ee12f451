// Switching encryption on at a real S3-compatible store (moto on loopback,
// the CTest fixture "object_store"): the cases the folder runs, over the
// object-store transport.
#include <gtest/gtest.h>

#include "testing/backup/establish_suite.h"
#include "testing/backup/moto_destination.h"

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStore, EstablishEncryption, MotoPathStyle);
}  // namespace qm::testing
