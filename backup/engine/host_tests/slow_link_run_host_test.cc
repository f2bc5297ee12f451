// A backup and a restore through a slow line to the real quillmark-host, a
// host of its own behind a pacing relay.
#include <gtest/gtest.h>

#include "testing/backup/host_destination.h"
#include "testing/backup/slow_link_run_suite.h"

namespace qm::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, SlowLinkRun, HostBehindRelay);

}  // namespace qm::testing
