// Connecting saved object stores against the real store of the tests
// (moto_server over TLS, checking every request's signature), with botocore
// as the outside reader and writer of the identity marker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/destination/destination_dispatch_connect.h"
#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/encryption.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_connect_moto_test {

using qm::testing::destination_events;
using qm::testing::MotoStore;

// Spelled out here, so a connect that stored its marker under another key would show up as
// "(none)" in the outside reader.
constexpr std::string_view kMarkerKey = ".quillmark-backup-destination.json";

// botocore's S3 client on the fixture's store: "get" prints the object (or
// "(none)"), "put" stores its argument.
std::string botocore(const std::string& op, const std::string& bucket,
                     const std::string& body = {}) {
  // The script unpacks exactly eight arguments, so the body is passed even for "get", where it is
  // empty and unused.
  const auto& moto = MotoStore::shared();
  const std::string script =
      "import sys, botocore.session\n"
      "port, ca, key, secret, op, bucket, name, body = sys.argv[1:9]\n"
      "s3 = botocore.session.get_session().create_client('s3', region_name='us-east-1',\n"
      "    endpoint_url='https://127.0.0.1:' + port, verify=ca,\n"
      "    aws_access_key_id=key, aws_secret_access_key=secret)\n"
      "if op == 'put':\n"
      "    s3.put_object(Bucket=bucket, Key=name, Body=body.encode())\n"
      "else:\n"
      "    try:\n"
      "        sys.stdout.write(s3.get_object(Bucket=bucket, Key=name)['Body'].read().decode())\n"
      "    except s3.exceptions.NoSuchKey:\n"
      "        sys.stdout.write('(none)')\n";
  const auto run = qm::testing::run_program(
      {"python3", "-c", script, std::to_string(moto.port), moto.ca_file.string(),
       moto.access_key_id, moto.secret_access_key, op, bucket, std::string(kMarkerKey), body});
  // A missing object is an ordinary answer with status 0; any other botocore exception ends the
  // script with a nonzero status and fails here.
  EXPECT_EQ(run.status, 0) << op;
  return run.out;
}

// A fresh bucket saved as a destination (path style, at the fixture's
// address), its credential stored unless `stored` is false.
class DestinationConnectMoto : public ::testing::Test {
 protected:
  // Also sets bucket_, which open_intent reads: the expected log line describes the bucket saved
  // last.
  std::string save_fresh_bucket(bool stored = true) {
    bucket_ = qm::testing::fresh_bucket();
    qm::testing::create_bucket(bucket_);
    const std::string id = saved_.add(destination::ObjectStoreLocation{
        bucket_, "us-east-1", address(), ObjectStoreAddressing::Path});
    if (stored) {
      const auto& moto = MotoStore::shared();
      auto credential = ObjectStoreCredential::create(
          moto.access_key_id, SecretBytes::from_text(moto.secret_access_key));
      // The credential is filed under the entry's id, so it can be stored only after the entry has
      // been added.
      EXPECT_TRUE(saved_.session().credential_store().set_object_store_credential(id, *credential));
    }
    return id;
  }
  static std::string address() { return "127.0.0.1:" + std::to_string(MotoStore::shared().port); }
  // The fixture's certificate authority file is passed along for the TLS connection. The word
  // "backup" comes back as the logged operation and as the beginning of the run id.
  SvcResult<TransportConnector> connect(const std::string& id) {
    return connect_transport(saved_.session(), id, "backup", {MotoStore::shared().ca_file, {}});
  }
  std::string open_intent(const std::string& run, const std::string& id) const {
    return "INFO backup_destination_open_intent run_id=" + run + " entry_id=" + id +
           " bucket=" + bucket_ + " host=" + address() +
           " kind=object_store location=" + address() + "/" + bucket_ + " operation=backup";
  }

  // gtest builds a new fixture object for each test, so neither member carries over from one test
  // to the next.
  qm::testing::RegisteredDestinations saved_;
  std::string bucket_;
};

TEST_F(DestinationConnectMoto, WithNoCredentialStoredNothingReachesTheStore) {
  const std::string id = save_fresh_bucket(false);
  qm::testing::LogCapture log;
  auto connector = connect(id);
  ASSERT_FALSE(connector.has_value());
  EXPECT_TRUE(connector.error().is<svc_error::BackupCredentialMissing>())
      << connector.error().debug();
  const auto events = destination_events(log);
  ASSERT_EQ(events.size(), 1u);
  // A failed connect gives no connector to ask for its run id, so the id is cut out of the event:
  // from just after "run_id=", 7 characters, up to the next space.
  const std::size_t at = events[0].find("run_id=") + 7;
  const std::string run = events[0].substr(at, events[0].find(' ', at) - at);
  EXPECT_EQ(destination_events(log), std::vector<std::string>{open_intent(run, id)});
  // Two independent checks: the log holds no transport event, and the outside reader finds no
  // marker in the bucket.
  EXPECT_EQ(qm::testing::transport_events(log), std::vector<std::string>{});
  EXPECT_EQ(botocore("get", bucket_), "(none)");
  EXPECT_EQ(saved_.cached_id(id), std::nullopt);
}

TEST_F(DestinationConnectMoto, AFreshBucketGetsItsMarkerOnceAndTheSecondConnectWritesNothing) {
  const std::string id = save_fresh_bucket();
  qm::testing::LogCapture log;
  auto first = connect(id);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  const auto marker = botocore("get", bucket_);
  const auto cached = saved_.cached_id(id);
  ASSERT_TRUE(cached.has_value());
  // Compared byte for byte, so indentation and the absence of a final newline are part of the
  // stored format.
  EXPECT_EQ(marker, "{\n  \"format_version\": 1,\n  \"destination_id\": \"" + *cached + "\"\n}");
  // The length of a UUID's text: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(cached->size(), 36u);
  // Only the opening is logged: a newly made marker does not count as a changed identity.
  EXPECT_EQ(destination_events(log), std::vector<std::string>{open_intent(first->run_id(), id)});
  EXPECT_EQ(first->host(), address());
  EXPECT_EQ(first->entry_id(), id);

  // Taken after the first connect has cached the id, so any write by the second one would show as
  // a difference.
  const auto written = saved_.registry_state();
  log.clear();
  auto second = connect(id);
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_EQ(saved_.registry_state(), written) << "an existing marker already cached";
  EXPECT_EQ(botocore("get", bucket_), marker);
  EXPECT_EQ(destination_events(log), std::vector<std::string>{open_intent(second->run_id(), id)});
  // Each connect gets a run id of its own, even for the same entry in the same process.
  EXPECT_NE(second->run_id(), first->run_id());
}

TEST_F(DestinationConnectMoto, EveryTransportOfAConnectorCarriesItsRunId) {
  const std::string id = save_fresh_bucket();
  qm::testing::LogCapture log;
  auto connector = connect(id);
  ASSERT_TRUE(connector.has_value()) << connector.error().debug();
  const std::string run = connector->run_id();
  EXPECT_TRUE(run.starts_with("backup-" + std::to_string(::getpid()) + "-")) << run;
  EXPECT_TRUE(run.ends_with("00")) << run;
  // Two transports from one connector, to show that the run id belongs to the connector and is not
  // made anew for each connection.
  for (int i = 0; i < 2; ++i) {
    auto made = connector->connect();
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    auto& store = std::get<ObjectStoreTransport>(*made);
    EXPECT_EQ(store.current_run_id(), run);
    EXPECT_EQ(store.destination_id(), saved_.cached_id(id));
    // The request itself matters here: it makes each transport log an intent line for the check
    // below.
    ASSERT_TRUE(store.head(*ObjectKey::parse(std::string(kMarkerKey))).has_value());
  }
  // The first connection's requests and both transports' heads.
  const auto intents = log.lines_with("backup_transport_intent");
  // Two of these are the heads above, so the connect itself must account for at least three. The
  // minimum also keeps the loop below from passing on an empty list.
  ASSERT_GE(intents.size(), 5u);
  for (const auto& line : intents) EXPECT_EQ(qm::testing::log_field(line, "run_id"), run) << line;
}

TEST_F(DestinationConnectMoto, AMarkerReplacedOutsideIsReportedAndItsIdCached) {
  const std::string id = save_fresh_bucket();
  ASSERT_TRUE(connect(id).has_value());
  // Read before the marker is replaced, because the warning must name the old id and the next
  // connect overwrites the cached one.
  const auto before = saved_.cached_id(id);
  const std::string replacement = "7d1f0c55-4f4a-4c83-9d0e-2b1a3c4d5e6f";
  // Overwrites the marker the first connect made, with a valid one that carries a different id.
  botocore("put", bucket_, *DestinationMarker::to_json(replacement));

  qm::testing::LogCapture log;
  auto connector = connect(id);
  ASSERT_TRUE(connector.has_value()) << connector.error().debug();
  // A changed identity does not fail the connect. It adds one warning after the opening, with the
  // same run id and both the cached and the found id.
  EXPECT_EQ(destination_events(log),
            (std::vector<std::string>{
                open_intent(connector->run_id(), id),
                "WARN backup_destination_identity_changed run_id=" + connector->run_id() +
                    " entry_id=" + id + " cached_destination_id=" + *before +
                    " marker_destination_id=" + replacement}));
  EXPECT_EQ(saved_.cached_id(id), replacement);
}

TEST_F(DestinationConnectMoto, AnEntryWithoutACachedIdTakesTheMarkerItFinds) {
  const std::string id = save_fresh_bucket();
  const std::string planted = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Put in place before the entry's first connect, so the connect finds a marker while the entry
  // has no cached id to compare it with.
  botocore("put", bucket_, *DestinationMarker::to_json(planted));
  const auto before = saved_.registry_state();
  qm::testing::LogCapture log;
  auto connector = connect(id);
  ASSERT_TRUE(connector.has_value()) << connector.error().debug();
  EXPECT_EQ(saved_.cached_id(id), planted);
  // Adopting the id has to reach the registry, unlike a connect whose id is already cached.
  EXPECT_NE(saved_.registry_state(), before);
  // No identity warning: without an earlier id there is nothing the marker could differ from.
  EXPECT_EQ(destination_events(log),
            std::vector<std::string>{open_intent(connector->run_id(), id)});
  EXPECT_EQ(botocore("get", bucket_), *DestinationMarker::to_json(planted)) << "left as it was";
}

}  // namespace qm::destination_dispatch::destination_connect_moto_test
