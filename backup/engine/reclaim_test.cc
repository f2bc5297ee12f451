// Reclaim over folder destinations, plain and sealed: the shared cases, and
// foreign files copied into the folder by hand, as a user leaves them there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/backup/folder_destination.h"
#include "testing/backup/reclaim_suite.h"

namespace qm::testing {

using ReclaimFolderKinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                                            ScriptedDestination<SealedFolderDestination>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, ReclaimOrphans, ReclaimFolderKinds);

}  // namespace qm::testing
