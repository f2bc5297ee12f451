// The backup run against the real quillmark-host on loopback, plain and
// sealed, each destination a host of its own with empty storage; and what
// killed writes leave in its storage.
#include <gtest/gtest.h>

#include "testing/backup/backup_run_suite.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/killed_write_suite.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing {

using RunHostKinds = ::testing::Types<ScriptedDestination<HostDestination>,
                                      ScriptedDestination<SealedDestination<HostDestination>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, BackupRunKinds, RunHostKinds);
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, KilledWriteLeftovers, RunHostKinds);

}  // namespace qm::testing
