// The upload plan, the uploads and the next-run estimate against a real
// paired host, quillmark-host on loopback (the CTest fixture
// "paired_host"), plain and sealed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "backup/engine/upload.h"
#include "backup/engine/upload_estimate.h"
#include "platform/uuid.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/paired_host_fixture.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/upload_notebook.h"

namespace qm::backup_run::upload_host_test {
namespace {

// The fixture's host, shared with other programs and with the other cases
// running meanwhile: bytes and generation ids of this case alone keep the
// objects apart.
struct SharedHost {
  HostTransport& transport() { return client; }
  HostTransport client = testing::paired_transport(testing::paired_host());
};

template <class Destination>
class HostUpload : public ::testing::Test {};

using HostDestinations =
    ::testing::Types<testing::ScriptedDestination<SharedHost>,
                     testing::ScriptedDestination<testing::SealedDestination<SharedHost>>>;
TYPED_TEST_SUITE(HostUpload, HostDestinations);

TYPED_TEST(HostUpload, TheObjectsReadBackAsTheFiles) {
  TypeParam destination;
  const std::string salt =
      "host-" + std::to_string(::getpid()) + "-" + std::to_string(TypeParam::kSealed ? 1 : 0);
  // A generation of its own too: its format.json is named by its id.
  testing::upload_round_trip(destination.transport(), new_uuid_v7(), salt);
}

template <class Destination>
class HostEstimate : public ::testing::Test {};

// A host of its own, so that no other test's generation is the last one.
using OwnHostDestinations = ::testing::Types<
    testing::ScriptedDestination<testing::HostDestination>,
    testing::ScriptedDestination<testing::SealedDestination<testing::HostDestination>>>;
TYPED_TEST_SUITE(HostEstimate, OwnHostDestinations);

TYPED_TEST(HostEstimate, TheHostTellsItsSpaceAndReserve) {
  TypeParam destination;
  testing::UploadNotebook notebook;
  notebook.put_blob(std::string(500, 'a'));
  auto estimate = estimate_next_run(notebook.root(), destination.transport());
  ASSERT_TRUE(estimate.has_value()) << estimate.error().debug();
  auto replied = destination.plain().space();
  ASSERT_TRUE(replied.has_value()) << replied.error().debug();
  EXPECT_EQ(estimate->required_for_next_run,
            500 + 50 + snapshot::probe_database_files(notebook.root()));
  EXPECT_EQ(estimate->reserved, replied->second);
  ASSERT_TRUE(estimate->available.has_value());
  EXPECT_EQ(estimate->verdict, *estimate->available < estimate->required_for_next_run
                                   ? SpaceVerdict::insufficient
                                   : SpaceVerdict::sufficient);
  EXPECT_EQ(destination.transport().calls(testing::TransportMember::Head), 1);
}

}  // namespace
}  // namespace qm::backup_run::upload_host_test
