// The restore transfer over folder destinations, plain and sealed; the same
// cases run against the object store (store_tests/verify_moto_test.cc).
#include <gtest/gtest.h>

#include "testing/backup/folder_destination.h"
#include "testing/backup/restore_suite.h"

namespace qm::testing {

using RestoreFolderKinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                                            ScriptedDestination<SealedFolderDestination>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, RestoreTransfer, RestoreFolderKinds);

}  // namespace qm::testing
