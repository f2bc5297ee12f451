// Restores from an encrypted folder destination through a real Secret
// Service: the destination's passphrase remembered in gnome-keyring as
// unlocking does, the notebook backed up through the envelope, and the real
// `quillmark --headless` restoring it with the key it unlocks itself. This
// program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/destination/folder_replica.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/format/key_material.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_service_store.h"
#include "platform/app_data.h"
#include "svc-file/bundle_manifest.h"
#include "testing/backup/bundle_generation.h"
#include "testing/backup/encryption_kit.h"
#include "testing/process/headless.h"
#include "testing/process/notebook_contents.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"

namespace qm::desktop::restore_keyring_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::req;

// The notebook is filled by one run of the program, backed up by the test itself, and restored by
// a second run. The runs share only the data directory, the keyring and the files under `base`.
TEST(RestoreKeyring, AnEncryptedFolderDestinationRestoresWithTheRememberedPassphrase) {
  testing::TempDir data;
  testing::TempDir dir;
  // Resolving symbolic links first keeps the restored path, compared as text below, from differing
  // only in how the temporary directory is spelled.
  const fs::path base = fs::canonical(dir.path());
  const fs::path trip = base / "Trip.quillmark";
  const fs::path dest = base / "backups";
  const fs::path parent = base / "restores";
  fs::create_directories(base / "files");
  fs::create_directories(parent);
  // Declared outside the block because the contents, with the root they were read from, are
  // compared after the restore in another run.
  Json original;
  {
    testing::Headless app(data.path());
    const std::string root = testing::open_root(app, trip);
    testing::fill_notebook(app, root, base / "files");
    original = testing::read_back(app, root);
    EXPECT_EQ(app.finish(), 0);
  }

  auto sealed = encryption::establish_encryption(
      destination::open_folder_replica(dest.string()).value(), testing::test_passphrase(),
      SecretBytes(key_material::random_bytes(32)), testing::kQuickCosts);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
  // This is the directory the second run works from, as it is started on the same data path. The
  // key witness has to be recorded here.
  const fs::path app_data = data.path() / kAppIdentifier;
  fs::create_directories(app_data);
  NativeKeyStore keys(std::string(kBackupServiceName), secret_service_store());
  destination::KeyWitness witness = destination::key_witness::load(app_data);
  // The passphrase is filed under the destination's id. The restore request carries no passphrase,
  // so the program depends on this entry to open the backup.
  destination::key_witness::record_key_holder(
      app_data, witness, keys, sealed->inner().destination_id(), testing::test_passphrase());
  // The test chooses the generation's id, so the restore can ask for it without listing the
  // destination.
  const std::string generation = "0190a3c4-7b2e-7c11-9d4f-000000000001";
  testing::write_bundle_generation(trip, *sealed, generation);

  // The folder name "Trip" gains the .quillmark ending. The different parent keeps the restored
  // copy apart from the original notebook, which stays in place.
  const fs::path restored = parent / "Trip.quillmark";
  {
    testing::Headless app(data.path());
    const Json reply = app.ok("restore_backup_generation",
                              req({{"destination", {{"kind", "path"}, {"path", dest.string()}}},
                                   {"generation_id", generation},
                                   {"into_parent_dir", parent.string()},
                                   {"folder_name", "Trip"}}));
    EXPECT_EQ(reply["restored_path"], restored.string());
    EXPECT_EQ(reply["encrypted"], true);
    // A restored notebook keeps the identity of the one backed up, as recorded in the original's
    // manifest.
    EXPECT_EQ(reply["notebook_id"], bundle::read_manifest(trip).value().notebook_id);
    app.ok("open_notebook", req({{"path", restored.string()}}));
    // Reading starts from the original's root, so the restored notebook has to keep that root as
    // well as equal contents.
    EXPECT_EQ(testing::read_back(app, original["root"]), original);
    EXPECT_EQ(app.finish(), 0);
  }
  // The database is checked once the program has ended and no longer has it open.
  EXPECT_EQ(testing::sqlite3_text(restored / "notebook.db", "PRAGMA integrity_check"), "ok");
}

}  // namespace qm::desktop::restore_keyring_test
