// The object-store transport against a real S3-compatible server, moto on
// loopback over TLS, which checks the signature of every request: the shared
// conformance suites, path style and virtual-hosted, plain and sealed, and
// what only a real store can answer.
//
// The server is the CTest fixture "object_store" (testing/backup/
// moto_fixture.py), started once for every test of this program; a test run
// without it fails, it never skips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/transport/object_store_transport.h"
#include "platform/random.h"
#include "svc-file/errors/destination.h"
#include "testing/backup/lease_conformance.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/streams.h"
#include "testing/backup/transport_conformance.h"

namespace qm::backup::object_store_moto_test {

using qm::testing::key_of;
using qm::testing::reason_of;

// What the fixture wrote: where the server listens and the key it made.
struct MotoStore {
  std::uint16_t port = 0;
  std::filesystem::path ca_file;
  std::string access_key_id;
  std::string secret_access_key;
  std::string bucket;  // made by the fixture

  static const MotoStore& shared() {
    static const MotoStore store = read();
    return store;
  }

 private:
  static MotoStore read() {
    std::ifstream in(QM_MOTO_FIXTURE);
    if (!in) {
      throw std::runtime_error(std::string("the object-store fixture is not running: no ") +
                               QM_MOTO_FIXTURE + " (run these tests through ctest)");
    }
    const auto json = nlohmann::json::parse(in);
    return {json.at("port").get<std::uint16_t>(), json.at("ca_file").get<std::string>(),
            json.at("access_key_id").get<std::string>(),
            json.at("secret_access_key").get<std::string>(), json.at("bucket").get<std::string>()};
  }
};

// A bucket name no other test of any process uses.
std::string fresh_bucket() {
  static std::atomic<int> counter{0};
  std::array<std::uint8_t, 4> salt{};
  random_bytes(salt);
  std::string name = "qm-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-";
  for (const auto byte : salt) name += std::to_string(byte % 100);
  return name;
}

// A transport for `bucket` at the fixture's server, bound to a run.
ObjectStoreTransport moto_transport(const std::string& bucket, ObjectStoreAddressing addressing,
                                    std::string_view secret = {}) {
  const auto& moto = MotoStore::shared();
  const std::string port = std::to_string(moto.port);
  const bool path_style = addressing == ObjectStoreAddressing::Path;
  auto agent = transport::build_http_agent({moto.ca_file, {bucket + ".s3.test:" + port + ":127.0.0.1"}});
  auto made = ObjectStoreTransport::create(
      "destination-id",
      {bucket, "us-east-1", (path_style ? "127.0.0.1:" : "https://s3.test:") + port, addressing},
      qm::testing::test_access_key(moto.access_key_id,
                                   secret.empty() ? moto.secret_access_key : secret),
      std::move(agent));
  if (!made) throw std::runtime_error(made.error().debug());
  made->bind_run("moto-run");
  return std::move(*made);
}

// Creates `bucket` (CreateBucket is a PUT of the bucket's own path).
void create_bucket(const std::string& bucket) {
  auto maker = moto_transport(MotoStore::shared().bucket, ObjectStoreAddressing::Path);
  const ObjectStoreBody nothing;
  auto made = maker.send(HttpMethod::Put, "/" + bucket, {}, sigv4::Sha256Of{}, nothing);
  if (!made || made->status != 200) {
    throw std::runtime_error("bucket " + bucket + " was not made: " +
                             (made ? std::to_string(made->status) : made.error().debug()));
  }
}

template <ObjectStoreAddressing kAddressing>
struct MotoDestination {
  static std::uint64_t size_limit() { return kObjectSizeLimit; }

  MotoDestination() : bucket(fresh_bucket()), store((create_bucket(bucket), moto_transport(bucket, kAddressing))) {}
  ObjectStoreTransport& transport() { return store; }

  std::string bucket;
  ObjectStoreTransport store;
};

using PathStyle = MotoDestination<ObjectStoreAddressing::Path>;
using VirtualHosted = MotoDestination<ObjectStoreAddressing::VirtualHosted>;
using MotoDestinations =
    ::testing::Types<PathStyle, VirtualHosted, qm::testing::SealedDestination<PathStyle>,
                     qm::testing::SealedDestination<VirtualHosted>>;

TEST(ObjectStoreMotoTest, TheStoreRefusesWhatItShould) {
  const auto& moto = MotoStore::shared();
  for (const auto addressing : {ObjectStoreAddressing::Path, ObjectStoreAddressing::VirtualHosted}) {
    SCOPED_TRACE(addressing == ObjectStoreAddressing::Path ? "path" : "virtual-hosted");
    auto wrong_secret = moto_transport(moto.bucket, addressing, "not-the-secret");
    EXPECT_EQ(reason_of(wrong_secret.get(key_of("anything"))), "s3_signature_does_not_match");
    auto no_bucket = moto_transport(fresh_bucket(), addressing);
    EXPECT_EQ(reason_of(no_bucket.list("")), "s3_no_such_bucket");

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
