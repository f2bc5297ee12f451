// A backup run's and a restore's lease kept while one object's put or get
// lasts longer than the lease lives, at the store of the tests behind a slow
// relay.
#include <gtest/gtest.h>

#include "testing/backup/lease_kept_run_suite.h"
#include "testing/backup/moto_destination.h"

namespace qm::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(Moto, LeaseKeptRun, MotoBehindRelay);

}  // namespace qm::testing
