// The object-store transport against a real S3-compatible server, moto on
// loopback over TLS, which checks the signature of every request: the shared
// conformance suites, path style and virtual-hosted, plain and sealed, and
// what only a real store can answer.
//
// The server is the CTest fixture "object_store" (testing/backup/
// moto_fixture.py), started once for every test of this program; a test run
// without it fails, it never skips.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup/objects/errors/destination.h"
#include "backup/transport/object_store_transport.h"
#include "testing/backup/lease_conformance.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/streams.h"
#include "testing/backup/transport_conformance.h"

namespace qm::backup::object_store_moto_test {

using qm::testing::fresh_bucket;
using qm::testing::key_of;
using qm::testing::moto_transport;
using qm::testing::MotoStore;
using qm::testing::reason_of;
using PathStyle = qm::testing::MotoPathStyle;
using VirtualHosted = qm::testing::MotoVirtualHosted;

using MotoDestinations =
    ::testing::Types<PathStyle, VirtualHosted, qm::testing::SealedDestination<PathStyle>,
                     qm::testing::SealedDestination<VirtualHosted>>;

TEST(ObjectStoreMotoTest, TheStoreRefusesWhatItShould) {
  const auto& moto = MotoStore::shared();
  for (const auto addressing :
       {ObjectStoreAddressing::Path, ObjectStoreAddressing::VirtualHosted}) {
    SCOPED_TRACE(addressing == ObjectStoreAddressing::Path ? "path" : "virtual-hosted");
    auto wrong_secret = moto_transport(moto.bucket, addressing, "not-the-secret");
    EXPECT_EQ(reason_of(wrong_secret.get(key_of("anything"))), "s3_signature_does_not_match");
    auto no_bucket = moto_transport(fresh_bucket(), addressing);
    EXPECT_EQ(reason_of(no_bucket.list("")), "s3_no_such_bucket");
    // Every member that reads the store's answer says the bucket is gone,
    // never that an object is missing; a HEAD's answer has no document.
    const ObjectKey marker = key_of(".quillmark-backup-destination.json");
    EXPECT_EQ(reason_of(no_bucket.get(marker)), "s3_no_such_bucket");
    EXPECT_EQ(reason_of(no_bucket.put(marker, qm::testing::byte_span("{}"))), "s3_no_such_bucket");
    EXPECT_EQ(reason_of(no_bucket.delete_object(marker)), "s3_no_such_bucket");
    qm::testing::TestSink into;
    EXPECT_EQ(reason_of(no_bucket.get_to_sink(marker, into)), "s3_no_such_bucket");
    qm::testing::TestSource from("{}");
    EXPECT_EQ(reason_of(no_bucket.put_stream(marker, from, 2)), "s3_no_such_bucket");

    PathStyle destination;
    auto& store = destination.transport();
    auto absent = store.get(key_of("generations/absent"));
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().is<svc_error::DestinationObjectMissing>()) << absent.error().debug();
    EXPECT_TRUE(store.delete_object(key_of("generations/absent")).has_value());
    ASSERT_TRUE(store.put(key_of("generations/empty"), {}).has_value());
    qm::testing::TestSink sink;
    auto count = store.get_to_sink(key_of("generations/empty"), sink);
    ASSERT_TRUE(count.has_value()) << count.error().debug();
    EXPECT_EQ(*count, 0u);
    // A prefix holding "/" is signed as encoded and accepted.
    auto listing = store.list("generations/");
    ASSERT_TRUE(listing.has_value()) << listing.error().debug();
    EXPECT_EQ(*listing, (std::vector<ObjectMeta>{{"generations/empty", std::nullopt, 0}}));
  }
}

TEST(ObjectStoreMotoTest, ALongListingTakesTwoPages) {
  VirtualHosted destination;
  auto& store = destination.transport();
  constexpr int kObjects = 1'001;
  std::vector<std::string> keys;
  for (int i = 0; i < kObjects; ++i) keys.push_back("many/" + std::to_string(100'000 + i));
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = next++; i < kObjects; i = next++) {
        if (!store.put(key_of(keys[i]), qm::testing::byte_span("x"))) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(failures, 0);

  qm::testing::LogCapture log;
  auto listing = store.list("many/");
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  std::vector<std::string> listed;
  for (const auto& meta : *listing) listed.push_back(meta.key);
  EXPECT_EQ(listed, keys);  // the store lists in key order, as the keys were made
  const auto intents = log.lines_with("backup_transport_intent");
  EXPECT_EQ(intents.size(), 2u);
}

}  // namespace qm::backup::object_store_moto_test

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStoreMoto, TransportConformance,
                               backup::object_store_moto_test::MotoDestinations);
INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStoreMoto, LeaseConformance,
                               backup::object_store_moto_test::MotoDestinations);
}  // namespace qm::testing
