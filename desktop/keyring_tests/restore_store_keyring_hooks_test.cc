// A restore from an encrypted object store, end to end: moto_server saved
// by the program as a destination (its credential in gnome-keyring),
// encrypted under a passphrase remembered as unlocking remembers it, the
// notebook backed up by `back_up_now` and restored by the program. Runs only
// under the Secret Service fixture with the object-store fixture running;
// the program trusts the store's authority through the test hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/engine/generations.h"
#include "backup/format/key_material.h"
#include "backup/format/secret_service_store.h"
#include "platform/app_data.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/moto_destination.h"
#include "testing/process/headless.h"
#include "testing/process/notebook_contents.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"

namespace qm::desktop::restore_store_keyring_hooks_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::req;

// The generations of the encrypted store, read with the program's own
// registry and keyring; answers the id of the newest.
std::string newest_generation(BackupSession& session, const DestinationRef& ref,
                              const HttpAgentSeams& seams) {
  auto opened =
      destination_dispatch::open_destination(session, ref, destination_operation::kList, seams);
  EXPECT_TRUE(opened.has_value()) << opened.error().debug();
  // std::get throws if the destination opened over another transport, so `ref` has to name an
  // object store.
  auto& access = std::get<DestinationAccess<ObjectStoreTransport>>(*opened);
  // The sealed state is the one that gives access through the key. get_if answers null for another
  // state, which ends in an empty id here instead of an exception.
  auto* sealed = std::get_if<DestinationAccess<ObjectStoreTransport>::Sealed>(&access.state);
  EXPECT_NE(sealed, nullptr) << "the store did not open with its key";
  if (!sealed) return "";
  auto listed = generations::list_manifests(sealed->transport);
  // Exactly one backup is expected, so the last manifest is the newest whatever order the list
  // comes in. A second backup in the test would break this count.
  EXPECT_TRUE(listed.has_value() && listed->size() == 1u);
  return listed->back().generation_id.value_or("");
}

// Three runs of the program fill the notebook, back it up and restore it. Between the first two,
// the test process encrypts the store through a session of its own. What one side saves in the
// data directory and the keyring is what the other then works with.
TEST(RestoreStoreKeyring, AnEncryptedStoreBackedUpByTheProgramRestoresWhole) {
  testing::TempDir data;
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path trip = base / "Trip.quillmark";
  const fs::path parent = base / "restores";
  fs::create_directories(base / "files");
  fs::create_directories(parent);
  const auto& moto = testing::MotoStore::shared();
  const std::string bucket = testing::fresh_bucket();
  testing::create_bucket(bucket);
  const Headless::Hooks hooks{"objectstore_ca=" + moto.ca_file.string()};

  Json original;
  // The entry id outlives the first run because both the test's own session and the later requests
  // name the store by it.
  std::string entry;
  {
    Headless app(data.path(), hooks);
    const std::string root = testing::open_root(app, trip);
    testing::fill_notebook(app, root, base / "files");
    original = testing::read_back(app, root);
    entry = app.ok("save_object_store_destination",
                   req(testing::saved_bucket_fields("cloud", bucket)))["entry_id"];
    EXPECT_EQ(app.finish(), 0);
  }

  const fs::path app_data = data.path() / kAppIdentifier;
  // The session is opened on the program's own data directory and the Secret Service, after the
  // first run has saved the destination. That is how it finds the entry and the credential to
  // reach the bucket.
  BackupSession session(app_data, PassphraseStorePolicy::automatic(), secret_service_store());
  const DestinationRef ref = RegisteredDestination{entry};
  // The test process connects to the store itself, so it needs the same certificate authority file
  // that the hooks hand to the program.
  const HttpAgentSeams seams{moto.ca_file, {}};
  // The store has no key yet, so it is opened without one, for the operation that sets encryption
  // up.
  auto unkeyed = destination_dispatch::open_destination_unkeyed(
      session, ref, destination_operation::kEstablishEncryption, seams);
  ASSERT_TRUE(unkeyed.has_value()) << unkeyed.error().debug();
  // The transport is moved out of the variant into the sealed one, so `unkeyed` must not be used
  // after this.
  auto sealed = encryption::establish_encryption(
      std::get<ObjectStoreTransport>(std::move(*unkeyed)), testing::test_passphrase(),
      SecretBytes(key_material::random_bytes(32)), testing::kQuickCosts);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
  destination::KeyWitness witness = destination::key_witness::load(app_data);
  // Recording through the session's key store lets both newest_generation and the later runs open
  // the store without being given the passphrase.
  destination::key_witness::record_key_holder(app_data, witness, session.key_store(),
                                              sealed->inner().destination_id(),
                                              testing::test_passphrase());

  const Json registered = {{"kind", "registered"}, {"entry_id", entry}};
  {
    Headless app(data.path(), hooks);
    testing::open_root(app, trip);
    // The request names no passphrase, so "encrypted" being true shows that this fresh process
    // found the remembered one.
    EXPECT_EQ(app.ok("back_up_now", req({{"destination", registered}}))["encrypted"], true);
    EXPECT_EQ(app.finish(), 0);
  }
  // The program picks the generation's id during the backup, so it is read back from the store,
  // which can only be done after that run.
  const std::string generation = newest_generation(session, ref, seams);

  const fs::path restored = parent / "Trip.quillmark";
  {
    // A new process starts without the key in memory and has to unlock the store again from the
    // keyring before it can restore.
    Headless app(data.path(), hooks);
    const Json reply =
        app.ok("restore_backup_generation", req({{"destination", registered},
                                                 {"generation_id", generation},
                                                 {"into_parent_dir", parent.string()},
                                                 {"folder_name", "Trip"}}));
    EXPECT_EQ(reply["restored_path"], restored.string());
    EXPECT_EQ(reply["encrypted"], true);
    app.ok("open_notebook", req({{"path", restored.string()}}));
    // The comparison uses the root read in the first run, so a restore that changed the root would
    // fail here too.
    EXPECT_EQ(testing::read_back(app, original["root"]), original);
    EXPECT_EQ(app.finish(), 0);
  }
  // The contents compared above come through the program. This checks the database file itself,
  // after the last run has closed it.
  EXPECT_EQ(testing::sqlite3_text(restored / "notebook.db", "PRAGMA integrity_check"), "ok");
}

}  // namespace qm::desktop::restore_store_keyring_hooks_test
