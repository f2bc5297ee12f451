// Opening saved paired hosts against the real quillmark-host on loopback,
// each case with a host of its own and an empty storage folder: the
// encrypted cases of the shared suite.
#include <gtest/gtest.h>

#include <string>

#include "testing/backup/host_destination.h"
#include "testing/backup/open_suite.h"
#include "testing/backup/registered_destination.h"
#include "testing/backup/saved_kinds.h"

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Host, OpenEncryptedRegistered, HostSaved);
}  // namespace qm::testing
