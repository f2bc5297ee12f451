// How often the engine fetches each manifest among many generations, at the
// real paired host (the cases: manifest_reads_suite.h).
#include "testing/backup/host_destination.h"
#include "testing/backup/manifest_reads_suite.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing {

using ManifestReadsHostKinds =
    ::testing::Types<ScriptedDestination<HostDestination>,
                     ScriptedDestination<SealedDestination<HostDestination>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(PairedHost, ManifestReadsOnce, ManifestReadsHostKinds);

}  // namespace qm::testing
