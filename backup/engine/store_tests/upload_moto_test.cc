// The upload plan, the uploads and the next-run estimate against a real
// S3-compatible store, moto on loopback (the CTest fixture "object_store"),
// plain and sealed.
#include <gtest/gtest.h>

#include <string>

#include "backup/engine/upload.h"
#include "backup/engine/upload_estimate.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/upload_notebook.h"

namespace qm::backup_run::upload_moto_test {
namespace {

// The fixture holds nothing; each test body constructs its own destination, once for each type in
// the list below.
template <class Destination>
class MotoUpload : public ::testing::Test {};

using MotoDestinations = ::testing::Types<
    testing::ScriptedDestination<testing::MotoPathStyle>,
    testing::ScriptedDestination<testing::SealedDestination<testing::MotoVirtualHosted>>>;
TYPED_TEST_SUITE(MotoUpload, MotoDestinations);

TYPED_TEST(MotoUpload, TheObjectsReadBackAsTheFiles) {
  TypeParam destination;
  testing::upload_round_trip(destination.transport(), "0190a3c4-7b2e-7c11-9d4f-000000000001", "");
}

TYPED_TEST(MotoUpload, AStoreTellsNoSpace) {
  TypeParam destination;
  testing::UploadNotebook notebook;
  notebook.put_blob(std::string(500, 'a'));
  // No generation is listed yet and no record folder is given, so nothing vouches for the blob and
  // its 500 bytes count as still to be written.
  auto estimate = estimate_next_run(notebook.root(), destination.transport());
  ASSERT_TRUE(estimate.has_value()) << estimate.error().debug();
  // 50 is the tenth of 500 added as margin; the database files get none. The sealed kind expects
  // the same sum, since the plan counts plaintext sizes.
  EXPECT_EQ(*estimate, (NextRunEstimate{std::nullopt,
                                        500 + 50 + snapshot::probe_database_files(notebook.root()),
                                        0, SpaceVerdict::unknown}));
  // The single blob costs one head.
  EXPECT_EQ(destination.transport().calls(testing::TransportMember::Head), 1);
}

}  // namespace
}  // namespace qm::backup_run::upload_moto_test
