// How often the engine fetches each manifest among many generations, in a
// real bucket (the cases: manifest_reads_suite.h).
#include "testing/backup/manifest_reads_suite.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing {

using ManifestReadsMotoKinds =
    ::testing::Types<ScriptedDestination<MotoPathStyle>,
                     ScriptedDestination<SealedDestination<MotoVirtualHosted>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Moto, ManifestReadsOnce, ManifestReadsMotoKinds);

}  // namespace qm::testing
