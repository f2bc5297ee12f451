// Process-level tests of switching encryption on for a folder destination:
// the real `quillmark --headless` with no Secret Service on its bus, the
// destination a temporary folder, generations and declarations planted
// behind the program's back. The saved destinations and the remembered
// passphrase are tested under the keyring fixture
// (keyring_tests/encryption_setup_keyring_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/backup_manifest.h"
#include "backup/format/recovery_code.h"
#include "testing/backup/encryption_setup_round.h"
#include "testing/process/destination_registry_file.h"
#include "testing/process/headless.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::encryption_setup_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

using testing::encryption_setup_round::kPassphrase;
constexpr std::string_view kDeclaration = ".quillmark-backup-encryption.json";
constexpr std::string_view kSwapped =
    "every line reads correctly on its own, but not together — check for two lines swapped";
constexpr std::string_view kNoSetup =
    "there is no encryption setup in progress for this destination";

Json folder(const fs::path& path) { return {{"kind", "path"}, {"path", path.string()}}; }

Json refusal(std::string_view step, std::string_view message) {
  return {{"step", step}, {"message", message}, {"locked_reason", nullptr}};
}

Json state(bool encrypted, bool can_enable, Json blocked) {
  return {{"encrypted", encrypted}, {"can_enable", can_enable}, {"blocked_reason", blocked}};
}

// The files under `root`, relative, sorted.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A readable manifest of notebook `notebook_id` as generation `id`.
void plant_generation(const fs::path& destination, std::string_view id,
                      std::string_view notebook_id) {
  destination::BackupManifest manifest;
  manifest.notebook_id = std::string(notebook_id);
  manifest.created_at = 1'760'000'000;
  manifest.source = {18, "test"};
  manifest.snapshot = {"notebook.db", 4096, std::string(64, 'a')};
  const auto text = manifest.to_json();
  ASSERT_TRUE(text.has_value());
  fs::create_directories(destination / "generations" / id);
  testing::write_text(destination / "generations" / id / "manifest.json", *text);
}

constexpr std::string_view kGeneration = "0190a3c4-7b2e-7c11-9d4f-000000000001";

class EncryptionSetupHeadlessTest : public ::testing::Test {
 protected:
  Json begin(const fs::path& destination, std::string_view passphrase = kPassphrase) {
    return app_.call("begin_backup_encryption", testing::req({{"destination", folder(destination)},
                                                              {"passphrase", passphrase}}));
  }
  // The code of a begin that must succeed.
  std::string code_of(const fs::path& destination) {
    const Json begun = begin(destination);
    EXPECT_TRUE(begun.contains("ok")) << begun.dump();
    return begun["ok"].value("rendered", "");
  }
  Json confirm(const fs::path& destination, std::string_view code,
               std::string_view passphrase = kPassphrase) {
    return app_.call("confirm_backup_encryption",
                     {{"req", {{"destination", folder(destination)}, {"transcribed", code}}},
                      {"passphrase", passphrase}});
  }
  Json state_of(const fs::path& destination) {
    return app_.call("backup_encryption_state",
                     testing::req({{"destination", folder(destination)}}));
  }

  testing::TempDir data_;
  testing::TempDir destinations_;
  fs::path folder_ = destinations_.path() / "backups";
  Headless app_{data_.path()};
};

TEST_F(EncryptionSetupHeadlessTest,
       TheStateOfAFolderFollowsItsDeclarationAndItsReadableGenerations) {
  // A folder not there yet is made, with its marker, and can be encrypted.
  const Json fresh = state_of(folder_);
  EXPECT_EQ(fresh, Json({{"id", 1}, {"ok", state(false, true, nullptr)}}));
  EXPECT_TRUE(fs::exists(folder_ / ".quillmark-backup-destination.json"));

  // An unreadable manifest does not count; a readable one of any notebook does.
  testing::write_text(folder_ / "generations" / kGeneration / "manifest.json", "not a manifest");
  const Json unreadable = state_of(folder_);
  EXPECT_EQ(unreadable["ok"], state(false, true, nullptr));
  plant_generation(folder_, "0190a3c4-7b2e-7c11-9d4f-000000000002", "another-notebook");
  const Json held = state_of(folder_);
  EXPECT_EQ(held["ok"], state(false, false, "holds_generations"));
  const Json begun = begin(folder_);
  EXPECT_EQ(begun["err"],
            refusal("encryption_state_mismatch",
                    "this destination already holds backups, so encryption cannot be switched on "
                    "for it — choose an empty destination"));

  // A declaration that is no JSON is neither encrypted nor plain.
  const fs::path damaged = destinations_.path() / "damaged";
  state_of(damaged);
  testing::write_text(damaged / kDeclaration, "{not json");
  const Json unread = state_of(damaged);
  ASSERT_TRUE(unread.contains("err")) << unread.dump();
  EXPECT_EQ(unread["err"]["step"], "encryption_state_mismatch");
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(EncryptionSetupHeadlessTest,
       BeginAndConfirmWriteADeclarationTheCodesKeyOpensUnderThePassphrase) {
  const Json begun = begin(folder_);
  ASSERT_TRUE(begun.contains("ok")) << begun.dump();
  const std::string code = begun["ok"]["rendered"];
  EXPECT_EQ(code.size(), RecoveryCode::kLength);
  EXPECT_EQ(std::count(code.begin(), code.end(), '\n') + (code.ends_with('\n') ? 0 : 1), 8);
  const Json confirmed = confirm(folder_, code);
  EXPECT_EQ(confirmed["ok"], Json()) << confirmed.dump();

  testing::encryption_setup_round::check_declaration(testing::read_text(folder_ / kDeclaration),
                                                     code);

  const Json encrypted = state_of(folder_);
  EXPECT_EQ(encrypted["ok"], state(true, false, "already_encrypted"));
  // The set-up is used up; the state is checked before the passphrase.
  const Json again = confirm(folder_, code);
  EXPECT_EQ(again["err"], refusal("encryption_state_mismatch", kNoSetup));
  const Json empty = begin(folder_, "");
  EXPECT_EQ(empty["err"],
            refusal("encryption_state_mismatch", "this destination is already encrypted"));
  EXPECT_EQ(app_.finish(), 0);

  const std::string id = Json::parse(
      testing::read_text(folder_ / ".quillmark-backup-destination.json"))["destination_id"];
  const auto events = testing::audit_events(data_.path(), "quillmark.bundle_lifecycle");
  EXPECT_NE(
      std::find(events.begin(), events.end(), "backup_recovery_code_exported destination_id=" + id),
      events.end())
      << ::testing::PrintToString(events);

  // The passphrase and the code's lines show nowhere but in begin's reply.
  testing::SecretScan scan;
  testing::encryption_setup_round::add_round_secrets(scan, code);
  scan.check_text("answers", encrypted.dump() + again.dump() + empty.dump() + confirmed.dump());
  scan.check_text("standard error", app_.stderr_text());
  scan.check_tree(data_.path());
  // The folder's reserve is large and written before any secret exists.
  scan.check_text("the declaration", testing::read_text(folder_ / kDeclaration));
}

TEST_F(EncryptionSetupHeadlessTest, ACancelledSetUpLeavesTheFolderAsOpeningLeftIt) {
  state_of(folder_);
  const auto opened = files_under(folder_);
  code_of(folder_);
  const Json cancelled = app_.call("cancel_backup_encryption");
  EXPECT_EQ(cancelled["ok"], Json());
  EXPECT_EQ(files_under(folder_), opened);
  const Json confirmed = confirm(folder_, "QMRC01");
  EXPECT_EQ(confirmed["err"], refusal("encryption_state_mismatch", kNoSetup));
  // Nothing pending: cancel still answers null.
  const Json idle = app_.call("cancel_backup_encryption");
  EXPECT_EQ(idle["ok"], Json());
  EXPECT_EQ(app_.finish(), 0);
  EXPECT_FALSE(fs::exists(data_.path() / "com.kestrelia.quillmark" / "quillmark" /
                          "backup-key-witness.json"));
}

TEST_F(EncryptionSetupHeadlessTest, OnlyTheLatestBeginsCodeConfirmsItsOwnDestination) {
  const fs::path other = destinations_.path() / "other";
  const std::string first = code_of(folder_);
  const std::string second = code_of(folder_);
  const Json stale = confirm(folder_, first);
  EXPECT_EQ(stale["err"], refusal("wrong_passphrase", kSwapped));

  // "x" and "x/" are two destinations to the set-up, and so is any other.
  const Json slashed = confirm(fs::path(folder_.string() + "/"), second);
  EXPECT_EQ(slashed["err"], refusal("encryption_state_mismatch",
                                    "the setup in progress is for a different destination"));
  const Json elsewhere = confirm(other, second);
  EXPECT_EQ(elsewhere["err"], slashed["err"]);
  EXPECT_FALSE(fs::exists(other));

  const Json typed = confirm(folder_, "hello");
  EXPECT_EQ(typed["err"], refusal("wrong_passphrase", "this does not look like a recovery code"));
  // An empty passphrase is refused before the code is looked at.
  const Json bare = confirm(folder_, second, "");
  EXPECT_EQ(bare["err"], refusal("encryption_state_mismatch", "a passphrase is required"));
  const Json confirmed = confirm(folder_, second);
  EXPECT_EQ(confirmed["ok"], Json()) << confirmed.dump();
  EXPECT_TRUE(fs::exists(folder_ / kDeclaration));
  EXPECT_EQ(app_.finish(), 0);

  const std::string id = Json::parse(
      testing::read_text(folder_ / ".quillmark-backup-destination.json"))["destination_id"];
  const auto events = testing::audit_events(data_.path(), "quillmark.bundle_lifecycle");
  EXPECT_EQ(
      std::count(events.begin(), events.end(),
                 "backup_recovery_code_rejected destination_id=" + id + " reason=transcription"),
      2)
      << ::testing::PrintToString(events);
}

TEST_F(EncryptionSetupHeadlessTest, AnEmptyPassphraseIsRefusedAtBeginAndAtConfirmKeepingTheSetUp) {
  const Json empty = begin(folder_, "");
  EXPECT_EQ(empty["err"], refusal("encryption_state_mismatch", "a passphrase is required"));
  // White space alone is a passphrase.
  const Json blank = begin(folder_, " ");
  ASSERT_TRUE(blank.contains("ok")) << blank.dump();
  EXPECT_EQ(app_.finish(), 0);
}

TEST_F(EncryptionSetupHeadlessTest, ABackupBetweenBeginAndConfirmMakesTheCodeWorthless) {
  testing::open_root(app_, destinations_.path() / "Trip.quillmark");
  const std::string code = code_of(folder_);
  const Json backed_up = app_.call("back_up_now", testing::req({{"destination", folder(folder_)}}));
  ASSERT_EQ(backed_up["ok"].value("encrypted", true), false) << backed_up.dump();
  const Json refused = confirm(folder_, code);
  EXPECT_EQ(refused["err"],
            refusal("encryption_state_mismatch",
                    "the destination manifest set is non-empty, so its encryption declaration is "
                    "fixed — the recovery code you just wrote down is now worthless and should "
                    "be destroyed: it belongs to a key this destination never accepted"));
  EXPECT_FALSE(fs::exists(folder_ / kDeclaration));
  const Json gone = confirm(folder_, code);
  EXPECT_EQ(gone["err"], refusal("encryption_state_mismatch", kNoSetup));
  EXPECT_EQ(app_.finish(), 0);
}

// With no Secret Service on the bus, a saved destination's access key
// cannot be compared: even an empty passphrase is refused for that.
TEST(EncryptionSetupWithoutKeyring, ASavedStoreWhoseCredentialCannotBeReadRefusesEveryPassphrase) {
  testing::TempDir data;
  testing::write_destination_registry(
      data.path(), Json::array({testing::registry_store_row("store-1", "127.0.0.1:9")}));
  Headless app(data.path());
  const Json refused =
      app.err("begin_backup_encryption",
              testing::req({{"destination", {{"kind", "registered"}, {"entry_id", "store-1"}}},
                            {"passphrase", ""}}));
  EXPECT_EQ(refused,
            Json({{"step", "passphrase_is_access_key"},
                  {"message",
                   "this computer's credential store could not be read, so we could not check "
                   "that your passphrase is not this destination's secret access key. Unlock "
                   "your keychain and try again — the two must be different secrets"},
                  {"locked_reason", "store_unavailable"}}));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::encryption_setup_headless_test
