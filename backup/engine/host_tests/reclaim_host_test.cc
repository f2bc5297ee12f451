// Reclaim at the real paired host, plain and sealed; foreign objects are put
// there through the host transport itself.
#include <gtest/gtest.h>

#include "testing/backup/host_destination.h"
#include "testing/backup/reclaim_suite.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing {

using ReclaimHostKinds = ::testing::Types<ScriptedDestination<HostDestination>,
                                          ScriptedDestination<SealedDestination<HostDestination>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, ReclaimOrphans, ReclaimHostKinds);

}  // namespace qm::testing
