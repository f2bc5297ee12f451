// The folder transport held to the object interface's shared contract,
// plain and sealed.
#include "backup/transport/folder_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/transport_conformance.h"
#include "testing/test_support.h"

namespace qm::backup::folder_conformance_test {

struct FolderDestination {
  static std::uint64_t size_limit() { return kObjectSizeLimit; }

  FolderTransport& transport() { return folder; }

  qm::testing::TempDir dir;
  FolderTransport folder{dir.path(), "destination-id"};
};

using FolderDestinations =
    ::testing::Types<FolderDestination, qm::testing::SealedDestination<FolderDestination>>;

}  // namespace qm::backup::folder_conformance_test

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, TransportConformance,
                               backup::folder_conformance_test::FolderDestinations);
}  // namespace qm::testing
