// Verification and the restore transfer against the real quillmark-host on
// loopback, plain and sealed, each destination a host of its own with empty
// storage.
#include <gtest/gtest.h>

#include "testing/backup/host_destination.h"
#include "testing/backup/restore_suite.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/verify_suite.h"

namespace qm::testing {

using EngineHostKinds = ::testing::Types<ScriptedDestination<HostDestination>,
                                         ScriptedDestination<SealedDestination<HostDestination>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, VerifyGeneration, EngineHostKinds);
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, RestoreTransfer, EngineHostKinds);

}  // namespace qm::testing
