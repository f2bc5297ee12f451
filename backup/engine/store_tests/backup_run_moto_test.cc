// The backup run against the object store of the tests, plain and sealed,
// each case a fresh bucket; the transport's bound run id names the run, and
// no space is asked of a store.
#include <gtest/gtest.h>

#include "testing/backup/backup_run_suite.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing {

using RunMotoKinds = ::testing::Types<ScriptedDestination<MotoPathStyle>,
                                      ScriptedDestination<SealedDestination<MotoVirtualHosted>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Moto, BackupRunKinds, RunMotoKinds);

}  // namespace qm::testing
