// The host transport against the real quillmark-host on loopback: the
// shared conformance suites, plain and sealed, each destination a host of
// its own with empty storage.
#include <gtest/gtest.h>

#include "backup/transport/host_transport.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/lease_conformance.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/transport_conformance.h"

namespace qm::backup::host_transport_conformance_test {

using HostDestinations =
    ::testing::Types<qm::testing::HostDestination,
                     qm::testing::SealedDestination<qm::testing::HostDestination>>;

}  // namespace qm::backup::host_transport_conformance_test

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, TransportConformance,
                               backup::host_transport_conformance_test::HostDestinations);
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, LeaseConformance,
                               backup::host_transport_conformance_test::HostDestinations);
}  // namespace qm::testing
