// The generations of a destination in a real S3-compatible store, moto on
// loopback (the CTest fixture "object_store"), plain and sealed: what a
// store that tells the case of keys apart shows the listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/engine/generations.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/object_text.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/sealed_destination.h"

namespace qm::generations::generations_moto_test {
namespace {

template <class Destination>
class MotoGenerations : public ::testing::Test {};

using MotoDestinations = ::testing::Types<
    testing::ScriptedDestination<testing::MotoPathStyle>,
    testing::ScriptedDestination<testing::SealedDestination<testing::MotoVirtualHosted>>>;
TYPED_TEST_SUITE(MotoGenerations, MotoDestinations);

TYPED_TEST(MotoGenerations, AManifestUnderCapitalLettersOnlyIsPassedOver) {
  TypeParam destination;
  destination::BackupManifest manifest;
  manifest.notebook_id = "nb";
  manifest.snapshot = {"notebook.db", 1, std::string(64, 'a')};
  const std::string body = *manifest.to_json();
  for (const std::string id :
       {"0190A3C4-7B2E-7C11-9D4F-00000000000A", "0190a3c4-7b2e-7c11-9d4f-00000000000b"}) {
    auto put = destination.transport().inner().put(
        testing::key_of("generations/" + id + "/manifest.json"), testing::bytes_of(body));
    ASSERT_TRUE(put.has_value()) << put.error().debug();
  }
  destination.transport().reverse_listings();

  auto listing = list_with_unreadable(destination.transport());
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  ASSERT_EQ(listing->readable.size(), 1u);
  EXPECT_EQ(listing->readable[0].generation_id, "0190a3c4-7b2e-7c11-9d4f-00000000000b");
  EXPECT_TRUE(listing->unreadable.empty());
  // The capital-letter key was looked up in small letters, and not found.
  EXPECT_EQ(destination.transport().calls(testing::TransportMember::Get), 3);
}

}  // namespace
}  // namespace qm::generations::generations_moto_test
