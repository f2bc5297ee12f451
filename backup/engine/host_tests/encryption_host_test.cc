// Switching encryption on at a paired host (the real quillmark-host on
// loopback, one of its own per destination): the cases the folder and the
// object store run, over the host transport.
#include <gtest/gtest.h>

#include "testing/backup/establish_suite.h"
#include "testing/backup/host_destination.h"

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, EstablishEncryption, HostDestination);
}  // namespace qm::testing
