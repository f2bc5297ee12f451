// A backup and a restore through a slow line to the store of the tests, a
// fresh bucket behind a pacing relay.
#include <gtest/gtest.h>

#include "testing/backup/moto_destination.h"
#include "testing/backup/slow_link_run_suite.h"

namespace qm::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(Moto, SlowLinkRun, MotoBehindRelay);

}  // namespace qm::testing
