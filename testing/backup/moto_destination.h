// Destinations in the real object store of the tests: moto_server on
// loopback over TLS, started once by the CTest fixture "object_store"
// (testing/backup/moto_fixture.py) for every test that requires it; a test
// run without it fails, it never skips. Each MotoDestination is a fresh
// bucket no other test of any process uses, reached path style or virtual-
// hosted, bound to a run. MotoBehindRelay reaches one over a slow line.
//
// The including test program defines QM_MOTO_FIXTURE, the path of the
// fixture's "fixture.json".
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backup/transport/object_store_transport.h"
#include "platform/random.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/pacing_relay.h"
#include "testing/test_support.h"

namespace qm::testing {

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

// What botocore, another client of the fixture's server, does to `bucket`
// (testing/backup/bucket_client.py): `action` "list", "plant", "fetch" or
// "delete", with `extra` added to the request.
inline ProgramRun bucket_client(std::string_view action, const std::string& bucket,
                                nlohmann::json extra = nlohmann::json::object()) {
  const MotoStore& moto = MotoStore::shared();
  extra.update({{"action", action},
                {"port", moto.port},
                {"ca_file", moto.ca_file.string()},
                {"access_key_id", moto.access_key_id},
                {"secret_access_key", moto.secret_access_key},
                {"bucket", bucket}});
  return run_program({"python3", QM_BUCKET_CLIENT, extra.dump()});
}

// The objects of `bucket` with their stored sizes, as botocore lists them
// (its errors pass through to the test's standard error).
inline std::map<std::string, std::uint64_t> bucket_objects(const std::string& bucket) {
  const ProgramRun run = bucket_client("list", bucket);
  if (run.status != 0) throw std::runtime_error("botocore could not list " + bucket);
  return nlohmann::json::parse(run.out).get<std::map<std::string, std::uint64_t>>();
}

// Puts `objects` (key -> text) into `bucket` with botocore.
inline void plant_objects(const std::string& bucket,
                          const std::map<std::string, std::string>& objects) {
  const ProgramRun run = bucket_client("plant", bucket, {{"objects", objects}});
  if (run.status != 0) throw std::runtime_error("botocore could not put into " + bucket);
}

// Writes every object of `bucket`, as stored, into a file of its own in
// `folder`, fetched with botocore.
inline void fetch_objects(const std::string& bucket, const std::filesystem::path& folder) {
  const ProgramRun run = bucket_client("fetch", bucket, {{"folder", folder.string()}});
  if (run.status != 0) throw std::runtime_error("botocore could not fetch from " + bucket);
}

// Deletes `keys` from `bucket` with botocore.
inline void delete_objects(const std::string& bucket, const std::vector<std::string>& keys) {
  const ProgramRun run = bucket_client("delete", bucket, {{"keys", keys}});
  if (run.status != 0) throw std::runtime_error("botocore could not delete from " + bucket);
}

// A bucket name no other test of any process uses.
inline std::string fresh_bucket() {
  static std::atomic<int> counter{0};
  std::array<std::uint8_t, 4> salt{};
  random_bytes(salt);
  std::string name = "qm-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-";
  for (const auto byte : salt) name += std::to_string(byte % 100);
  return name;
}

// The fields of `save_object_store_destination` that save `bucket` of the
// fixture's server, path style, as `nickname`, with the fixture's access key
// id and `secret` (the fixture's own secret unless given).
inline nlohmann::ordered_json saved_bucket_fields(
    std::string_view nickname, const std::string& bucket,
    const std::string& secret = MotoStore::shared().secret_access_key) {
  const MotoStore& moto = MotoStore::shared();
  return {{"nickname", nickname},       {"bucket", bucket},
          {"region", "us-east-1"},      {"host", "127.0.0.1:" + std::to_string(moto.port)},
          {"addressing", "path"},       {"access_key_id", moto.access_key_id},
          {"secret_access_key", secret}};
}

// A transport for `bucket` at the fixture's server, bound to a run.
inline ObjectStoreTransport moto_transport(const std::string& bucket,
                                           ObjectStoreAddressing addressing,
                                           std::string_view secret = {}) {
  const auto& moto = MotoStore::shared();
  const std::string port = std::to_string(moto.port);
  const bool path_style = addressing == ObjectStoreAddressing::Path;
  auto agent =
      transport::build_http_agent({moto.ca_file, {bucket + ".s3.test:" + port + ":127.0.0.1"}});
  auto made = ObjectStoreTransport::create(
      "destination-id",
      {bucket, "us-east-1", (path_style ? "127.0.0.1:" : "https://s3.test:") + port, addressing},
      test_access_key(moto.access_key_id, secret.empty() ? moto.secret_access_key : secret),
      std::move(agent));
  if (!made) throw std::runtime_error(made.error().debug());
  made->bind_run("moto-run");
  return std::move(*made);
}

// A transport for `bucket` at the fixture's server, path style, reached on
// loopback at `port` (a relay in front of the server; the server's
// certificate names 127.0.0.1) under `limits`, bound to a run.
inline ObjectStoreTransport moto_transport_at(const std::string& bucket, std::uint16_t port,
                                              TransportLimits limits) {
  const auto& moto = MotoStore::shared();
  auto made = ObjectStoreTransport::create(
      "destination-id",
      {bucket, "us-east-1", "127.0.0.1:" + std::to_string(port), ObjectStoreAddressing::Path},
      test_access_key(moto.access_key_id, moto.secret_access_key),
      transport::build_http_agent({moto.ca_file, {}}), ObjectStoreTiming{std::move(limits)});
  if (!made) throw std::runtime_error(made.error().debug());
  made->bind_run("moto-run");
  return std::move(*made);
}

// Creates `bucket` (CreateBucket is a PUT of the bucket's own path).
inline void create_bucket(const std::string& bucket) {
  auto maker = moto_transport(MotoStore::shared().bucket, ObjectStoreAddressing::Path);
  const ObjectStoreBody nothing;
  auto made = maker.send(HttpMethod::Put, "/" + bucket, {}, sigv4::Sha256Of{}, nothing);
  if (!made || made->status != 200) {
    throw std::runtime_error("bucket " + bucket + " was not made: " +
                             (made ? std::to_string(made->status) : made.error().debug()));
  }
}

// Empties `bucket` and deletes it (DeleteBucket is a DELETE of its path),
// as its owner might once a destination was saved.
inline void remove_bucket(const std::string& bucket) {
  auto owner = moto_transport(bucket, ObjectStoreAddressing::Path);
  auto listed = owner.list("");
  if (!listed) throw std::runtime_error("bucket " + bucket + " was not listed");
  for (const ObjectMeta& object : *listed) {
    if (!owner.delete_object(ObjectKey::parse(object.key).value())) {
      throw std::runtime_error("an object of " + bucket + " was not deleted");
    }
  }
  auto remover = moto_transport(MotoStore::shared().bucket, ObjectStoreAddressing::Path);
  const ObjectStoreBody nothing;
  auto removed = remover.send(HttpMethod::Delete, "/" + bucket, {}, sigv4::Sha256Of{}, nothing);
  if (!removed || removed->status != 204) {
    throw std::runtime_error("bucket " + bucket + " was not removed: " +
                             (removed ? std::to_string(removed->status) : removed.error().debug()));
  }
}

template <ObjectStoreAddressing kAddressing>
struct MotoDestination {
  static std::uint64_t size_limit() { return kObjectSizeLimit; }

  MotoDestination()
      : bucket(fresh_bucket()),
        store((create_bucket(bucket), moto_transport(bucket, kAddressing))) {}
  ObjectStoreTransport& transport() { return store; }

  std::string bucket;
  ObjectStoreTransport store;
};

// A fresh bucket reached two ways: straight, under the product's limits,
// and over a slow line (a PacingRelay at `pace`) under `limits`; both bound
// to a run. The link of the slow-line suites (slow_link_suite.h).
class MotoBehindRelay {
 public:
  static TransportLimits product_limits() { return {}; }

  // `reset_up_after`: as PacingRelay's.
  MotoBehindRelay(LinkPace pace, TransportLimits limits, std::uint64_t reset_up_after = 0)
      : bucket_(fresh_bucket()),
        direct_((create_bucket(bucket_), moto_transport(bucket_, ObjectStoreAddressing::Path))),
        relay_(MotoStore::shared().port, pace, reset_up_after),
        relayed_(moto_transport_at(bucket_, relay_.port(), std::move(limits))) {}

  ObjectStoreTransport& transport() { return relayed_; }
  ObjectStoreTransport& direct() { return direct_; }
  const PacingRelay& relay() const { return relay_; }

 private:
  std::string bucket_;
  ObjectStoreTransport direct_;
  PacingRelay relay_;
  ObjectStoreTransport relayed_;
};

using MotoPathStyle = MotoDestination<ObjectStoreAddressing::Path>;
using MotoVirtualHosted = MotoDestination<ObjectStoreAddressing::VirtualHosted>;

}  // namespace qm::testing
