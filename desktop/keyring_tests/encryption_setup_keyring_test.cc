// Switching encryption on through the real `quillmark --headless` with
// gnome-keyring as its Secret Service: a folder and a paired host (the real
// quillmark-host, saved with the destination commands) encrypted in one
// round each, their passphrases then in the keyring, so that a backup is
// sealed, and locked in a program that may not read them; a saved object store
// that does not answer. The object store of the tests, which the program
// reaches only through the test hooks, is in
// encryption_setup_moto_hooks_test.cc. This program runs only under the
// Secret Service fixture (testing/secret_service/with-secret-service.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testing/backup/encryption_setup_round.h"
#include "testing/backup/host_process.h"
#include "testing/backup/registered_destination.h"
#include "testing/process/closed_port.h"
#include "testing/process/headless.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::encryption_setup_keyring_test {

namespace fs = std::filesystem;
using namespace testing::encryption_setup_round;
using testing::Headless;

// The first file named `name` below `root`, as stored; "" when there is none.
std::string stored_file(const fs::path& root, std::string_view name) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) return testing::read_text(entry.path());
  }
  return "";
}

std::string destination_id_in(const std::string& marker) {
  return marker.empty() ? "" : Json::parse(marker).value("destination_id", "");
}

TEST(EncryptionSetupKeyring, AFolderAndAPairedHostAreEncryptedAndTheirPassphrasesRemembered) {
  testing::TempDir data;
  testing::TempDir place;
  fs::create_directories(place.path() / "storage");
  testing::HostProcess host({place.path() / "state", place.path() / "storage", {}});
  const fs::path notebook = place.path() / "Trip.quillmark";
  Headless app(data.path());
  testing::open_root(app, notebook);
  const Json saved = app.ok("save_host_destination",
                            testing::req({{"nickname", "den"}, {"pairing_code", host.code()}}));
  const Json host_ref = registered(saved.value("entry_id", ""));
  const Json folder_ref = {{"kind", "path"}, {"path", (place.path() / "backups").string()}};

  testing::SecretScan scan;
  scan.add(host.code());
  std::string answers;
  for (const Json& destination : {folder_ref, host_ref}) {
    SCOPED_TRACE(destination.dump());
    const Json fresh =
        app.ok("backup_encryption_state", testing::req({{"destination", destination}}));
    EXPECT_EQ(fresh,
              Json({{"encrypted", false}, {"can_enable", true}, {"blocked_reason", nullptr}}));
    const Round round = begin_and_confirm(app, destination);
    add_round_secrets(scan, round.code);
    const Json encrypted =
        app.ok("backup_encryption_state", testing::req({{"destination", destination}}));
    EXPECT_EQ(encrypted["blocked_reason"], "already_encrypted");
    const Json backed_up = back_up(app, destination);
    EXPECT_EQ(backed_up["ok"].value("encrypted", false), true) << backed_up.dump();
    answers += fresh.dump() + round.confirmed.dump() + encrypted.dump() + backed_up.dump();
    const fs::path stored =
        destination == folder_ref ? place.path() / "backups" : place.path() / "storage";
    check_declaration(stored_file(stored, ".quillmark-backup-encryption.json"), round.code);
  }
  EXPECT_EQ(app.finish(), 0);

  const std::string folder_id = destination_id_in(
      testing::read_text(place.path() / "backups" / ".quillmark-backup-destination.json"));
  const std::string host_id = destination_id_in(testing::stored_marker(place.path() / "storage"));
  ASSERT_FALSE(folder_id.empty());
  ASSERT_FALSE(host_id.empty());
  check_remembered(data.path(), folder_id);
  check_remembered(data.path(), host_id);
  const std::string witness = testing::read_text(data.path() / "com.kestrelia.quillmark" /
                                                 "quillmark" / "backup-key-witness.json");
  EXPECT_NE(witness.find(folder_id), std::string::npos) << witness;
  EXPECT_NE(witness.find(host_id), std::string::npos) << witness;
  check_locked_when_disabled(data.path(), notebook, {folder_ref, host_ref});

  scan.check_text("answers", answers + saved.dump());
  scan.check_text("standard error", app.stderr_text());
  scan.check_tree(data.path());
  // The folder's reserve is large and written before any secret exists.
  scan.check_text("the declaration", testing::read_text(place.path() / "backups" /
                                                        ".quillmark-backup-encryption.json"));
}

TEST(EncryptionSetupKeyring, ASavedObjectStoreThatDoesNotAnswerIsUnavailable) {
  testing::TempDir data;
  Headless app(data.path());
  const Json saved =
      app.ok("save_object_store_destination",
             testing::req({{"nickname", "stopped"},
                           {"bucket", "bkt"},
                           {"region", "us-east-1"},
                           {"host", "127.0.0.1:" + std::to_string(testing::closed_port())},
                           {"addressing", "path"},
                           {"access_key_id", "AKID"},
                           {"secret_access_key", "stopped-store-secret"}}));
  const Json state =
      app.err("backup_encryption_state",
              testing::req({{"destination", registered(saved.value("entry_id", ""))}}));
  EXPECT_EQ(state["step"], "destination_unavailable") << state.dump();
  EXPECT_EQ(state["locked_reason"], nullptr);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::encryption_setup_keyring_test
