// A backup run's and a restore's lease kept while one object's put or get
// lasts longer than the lease lives, at a paired host behind a slow relay.
#include <gtest/gtest.h>

#include "testing/backup/host_destination.h"
#include "testing/backup/lease_kept_run_suite.h"

namespace qm::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(Host, LeaseKeptRun, HostBehindRelay);

}  // namespace qm::testing
