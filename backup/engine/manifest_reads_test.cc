// How often the engine fetches each manifest among many generations, over
// folder destinations, plain and sealed (the cases: manifest_reads_suite.h).
#include "testing/backup/folder_destination.h"
#include "testing/backup/manifest_reads_suite.h"

namespace qm::testing {

using ManifestReadsFolderKinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                                                  ScriptedDestination<SealedFolderDestination>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, ManifestReadsOnce, ManifestReadsFolderKinds);

}  // namespace qm::testing
