// Verification and the restore transfer against a real S3-compatible store,
// moto on loopback (the CTest fixture "object_store"), plain and sealed.
#include <gtest/gtest.h>

#include "testing/backup/moto_destination.h"
#include "testing/backup/restore_suite.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/verify_suite.h"

namespace qm::testing {

using EngineMotoKinds = ::testing::Types<ScriptedDestination<MotoPathStyle>,
                                         ScriptedDestination<SealedDestination<MotoVirtualHosted>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Moto, VerifyGeneration, EngineMotoKinds);
INSTANTIATE_TYPED_TEST_SUITE_P(Moto, RestoreTransfer, EngineMotoKinds);

}  // namespace qm::testing
