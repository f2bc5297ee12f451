// What killed object writes leave at a folder destination, plain and
// sealed (testing/backup/killed_write_suite.h); the paired host runs the
// suite in host_tests/.
#include <gtest/gtest.h>

#include "testing/backup/folder_destination.h"
#include "testing/backup/killed_write_suite.h"

namespace qm::testing {

using KilledWriteFolderKinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                                                ScriptedDestination<SealedFolderDestination>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, KilledWriteLeftovers, KilledWriteFolderKinds);

}  // namespace qm::testing
