// The object-store transport over a slow line to the store of the tests:
// each case a fresh bucket behind a pacing relay.
#include <gtest/gtest.h>

#include "testing/backup/moto_destination.h"
#include "testing/backup/slow_link_suite.h"

namespace qm::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(Moto, SlowLinkLimits, MotoBehindRelay);
INSTANTIATE_TYPED_TEST_SUITE_P(Moto, SlowLinkRoundTrip, MotoBehindRelay);

}  // namespace qm::testing
