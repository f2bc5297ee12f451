// The folder transport held to the object interface's shared contract,
// plain and sealed.
#include "backup/transport/folder_transport.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/lease_conformance.h"
#include "testing/backup/transport_conformance.h"

namespace qm::backup::folder_conformance_test {

using FolderDestinations =
    ::testing::Types<qm::testing::FolderDestination, qm::testing::SealedFolderDestination>;

}  // namespace qm::backup::folder_conformance_test

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, TransportConformance,
                               backup::folder_conformance_test::FolderDestinations);
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, LeaseConformance,
                               backup::folder_conformance_test::FolderDestinations);
}  // namespace qm::testing
