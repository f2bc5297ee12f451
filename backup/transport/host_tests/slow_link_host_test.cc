// The paired-host transport over a slow line to the real quillmark-host:
// each case a host of its own behind a pacing relay.
#include <gtest/gtest.h>

#include "testing/backup/host_destination.h"
#include "testing/backup/slow_link_suite.h"

namespace qm::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, SlowLinkLimits, HostBehindRelay);
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, SlowLinkRoundTrip, HostBehindRelay);

}  // namespace qm::testing
