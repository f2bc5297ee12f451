// `back_up_now` where this computer's Secret Service answers (gnome-keyring
// on a private bus): an encrypted folder whose key it does not keep, and
// saved destinations (an object store in moto_server, a paired
// quillmark-host of the test's own) that are not encrypted, which a backup
// must never reach in the clear. Runs only under the Secret Service fixture
// with the object-store fixture running; the program's object-store agents
// trust the store's authority through the test hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/engine/encryption.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/sealed_destination.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_now_keyring_hooks_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

Json backup_req(const Json& destination) { return testing::req({{"destination", destination}}); }

// The ops of the backup runs the program audited.
std::vector<std::string> run_events(const fs::path& data) {
  std::vector<std::string> out;
  for (const std::string& event : testing::audit_events(data, "quillmark.bundle_lifecycle")) {
    if (event.starts_with("backup_started") || event.starts_with("backup_succeeded") ||
        event.starts_with("backup_failed")) {
      out.push_back(event);
    }
  }
  return out;
}

// Every key of `bucket` as botocore lists it: another client's view of what
// the program wrote.
std::vector<std::string> bucket_keys(const std::string& bucket) {
  static constexpr const char* kScript = R"(
import json, sys
import botocore.config, botocore.session
r = json.loads(sys.argv[1])
c = botocore.session.get_session().create_client(
    "s3", region_name="us-east-1", endpoint_url="https://127.0.0.1:%d" % r["port"],
    aws_access_key_id=r["access_key_id"], aws_secret_access_key=r["secret_access_key"],
    verify=r["ca_file"], config=botocore.config.Config(s3={"addressing_style": "path"}))
keys = []
for page in c.get_paginator("list_objects_v2").paginate(Bucket=r["bucket"]):
    keys += [o["Key"] for o in page.get("Contents", [])]
print(json.dumps(keys))
)";
  const auto& moto = testing::MotoStore::shared();
  const Json request = {{"port", moto.port},
                        {"ca_file", moto.ca_file.string()},
                        {"access_key_id", moto.access_key_id},
                        {"secret_access_key", moto.secret_access_key},
                        {"bucket", bucket}};
  const testing::ProgramRun run = testing::run_program({"python3", "-c", kScript, request.dump()});
  EXPECT_EQ(run.status, 0) << run.out;
  return run.status == 0 ? Json::parse(run.out).get<std::vector<std::string>>()
                         : std::vector<std::string>{};
}

// Any generation's manifest among `keys`.
bool holds_a_generation(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (key.ends_with("manifest.json")) return true;
  }
  return false;
}

class BackupNowKeyringTest : public ::testing::Test {
 protected:
  // The program's hooks: the store's authority, nothing else.
  static Headless::Hooks store_authority() {
    return {"objectstore_ca=" + testing::MotoStore::shared().ca_file.string()};
  }
  void open_notebook(Headless& app) {
    testing::open_root(app, notebooks_.path() / "Trip.quillmark");
  }

  testing::TempDir data_;
  testing::TempDir notebooks_;
};

// The keyring answers and holds nothing for the destination: no key is
// available on this computer yet.
TEST_F(BackupNowKeyringTest, AnEncryptedFolderWhoseKeyIsNotKeptIsLocked) {
  testing::TempDir destinations;
  const fs::path folder = destinations.path() / "sealed";
  auto replica = destination::open_folder_replica(folder.string());
  ASSERT_TRUE(replica) << replica.error().debug();
  ASSERT_TRUE(encryption::establish_encryption(std::move(*replica), testing::test_passphrase(),
                                               testing::test_backup_key(), testing::kQuickCosts));

  Headless app(data_.path(), store_authority());
  open_notebook(app);
  EXPECT_EQ(app.text("back_up_now", backup_req({{"kind", "path"}, {"path", folder.string()}})),
            R"("err":{"step":"destination_locked","message":"this destination is encrypted and )"
            R"(no key is available on this computer yet","locked_reason":"no_entry"})");
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(run_events(data_.path()), std::vector<std::string>{});
}

// Saved destinations that carry no declaration are refused before a run
// starts: nothing is uploaded, and no secret shows anywhere.
TEST_F(BackupNowKeyringTest, SavedDestinationsThatAreNotEncryptedAreRefused) {
  const auto& moto = testing::MotoStore::shared();
  const std::string bucket = testing::fresh_bucket();
  testing::create_bucket(bucket);
  testing::OwnHost host;

  testing::SecretScan secrets;
  secrets.add(moto.secret_access_key);
  secrets.add(host.host().details().shared_secret().bytes());
  secrets.add(host.host().code());

  Headless app(data_.path(), store_authority());
  open_notebook(app);
  const Json store = app.ok("save_object_store_destination",
                            testing::req(testing::saved_bucket_fields("cloud", bucket)));
  const Json den =
      app.ok("save_host_destination",
             testing::req({{"nickname", "den"}, {"pairing_code", host.host().code()}}));

  const std::string refused =
      R"("err":{"step":"registered_destination_unencrypted","message":"the destination carries )"
      R"(no encryption declaration","locked_reason":null})";
  for (const Json& entry : {store, den}) {
    SCOPED_TRACE(entry["entry_id"].get<std::string>());
    const std::string reply = app.text(
        "back_up_now", backup_req({{"kind", "registered"}, {"entry_id", entry["entry_id"]}}));
    EXPECT_EQ(reply, refused);
    secrets.check_text("the reply", reply);
  }
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(run_events(data_.path()), std::vector<std::string>{});
  const std::vector<std::string> keys = bucket_keys(bucket);
  EXPECT_FALSE(holds_a_generation(keys)) << Json(keys).dump();
  // The listing is a real one: the open left the destination's marker.
  EXPECT_NE(std::find(keys.begin(), keys.end(), ".quillmark-backup-destination.json"), keys.end())
      << Json(keys).dump();
  std::vector<std::string> stored;
  for (const auto& file : fs::recursive_directory_iterator(host.folder() / "storage")) {
    stored.push_back(file.path().filename().string());
  }
  EXPECT_FALSE(holds_a_generation(stored)) << Json(stored).dump();

  secrets.check_text("standard error", app.stderr_text());
  secrets.check_tree(data_.path());
  secrets.check_tree(host.folder() / "storage");
}

}  // namespace qm::desktop::backup_now_keyring_hooks_test
