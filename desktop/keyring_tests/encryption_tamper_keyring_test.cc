// An encrypted folder tampered with by whoever can write it, through the
// real `quillmark --headless` with gnome-keyring as its Secret Service: the
// folder was encrypted and backed up by the program itself, then its
// declaration is deleted (a backup must not fall back to the clear) or its
// key-derivation costs are lowered (a passphrase change must not keep
// them). This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "backup/engine/encryption.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/recovery_code.h"
#include "testing/backup/encryption_setup_round.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::encryption_tamper_keyring_test {

namespace fs = std::filesystem;
using namespace testing::encryption_setup_round;
using testing::Headless;

constexpr std::string_view kMarker = ".quillmark-backup-destination.json";
constexpr std::string_view kNew = "a passphrase chosen after the loss";
constexpr std::string_view kThird = "and another one, chosen later";
constexpr std::string_view kLost =
    "this destination was encrypted but has lost its encryption (its "
    ".quillmark-backup-encryption.json is gone), so nothing was backed up to it; put that file "
    "back to use it again, or set encryption up again on an empty folder and back up there";

class EncryptionTamperKeyring : public ::testing::Test {
 protected:
  fs::path folder(std::string_view name) const { return place_.path() / name; }
  Json dest(std::string_view name) const {
    return {{"kind", "path"}, {"path", folder(name).string()}};
  }
  fs::path declaration_file(std::string_view name) const {
    return folder(name) / std::string(EncryptionDeclaration::kObjectKey);
  }
  fs::path witness_file() const {
    return data_.path() / "com.kestrelia.quillmark" / "quillmark" / "backup-key-witness.json";
  }
  // The names at the top of a folder.
  std::set<std::string> entries(const fs::path& at) const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(at))
      out.insert(entry.path().filename().string());
    return out;
  }
  // Encrypts folder `name` through the program and backs the notebook up to
  // it once; answers the recovery code.
  std::string encrypted_and_backed_up(std::string_view name) {
    Headless app(data_.path());
    testing::open_root(app, notebook_);
    const Round round = begin_and_confirm(app, dest(name));
    const Json backed_up = back_up(app, dest(name));
    EXPECT_EQ(backed_up["ok"].value("encrypted", false), true) << backed_up.dump();
    EXPECT_EQ(app.finish(), 0);
    return round.code;
  }

  testing::TempDir data_;
  testing::TempDir place_;
  fs::path notebook_ = place_.path() / "Trip.quillmark";
};

// The declaration deleted and the sealed generations moved aside, the
// identity marker kept: the folder opens plain under the identity this
// computer knows as encrypted, by the key witness or, once the witness has
// lost it too, by the saved passphrase. Nothing is written in the clear.
TEST_F(EncryptionTamperKeyring, AFolderThatLostItsEncryptionIsNeverBackedUpInTheClear) {
  (void)encrypted_and_backed_up("shared");
  const fs::path aside = place_.path() / "aside";
  fs::create_directories(aside);
  for (const std::string& name : entries(folder("shared"))) {
    if (name != kMarker) fs::rename(folder("shared") / name, aside / name);
  }
  fs::remove(aside / std::string(EncryptionDeclaration::kObjectKey));
  for (const bool witness_kept : {true, false}) {
    SCOPED_TRACE(witness_kept ? "the witness lists it" : "only the keyring remembers it");
    if (!witness_kept) fs::remove(witness_file());
    Headless app(data_.path());
    testing::open_root(app, notebook_);
    const Json refused = back_up(app, dest("shared"));
    EXPECT_EQ(refused["err"], Json({{"step", "encryption_state_mismatch"},
                                    {"message", kLost},
                                    {"locked_reason", nullptr}}))
        << refused.dump();
    EXPECT_EQ(app.finish(), 0);
    // The marker, and the space reserve that opening a folder keeps: no
    // object of the notebook.
    EXPECT_EQ(entries(folder("shared")),
              (std::set<std::string>{std::string(kMarker), ".quillmark-backup-reserve"}));
  }
  // A folder never encrypted is backed up in the clear as before.
  Headless app(data_.path());
  testing::open_root(app, notebook_);
  const Json plain = back_up(app, dest("plain"));
  EXPECT_EQ(plain["ok"].value("encrypted", true), false) << plain.dump();
  EXPECT_EQ(app.finish(), 0);
}

// Costs lowered in the declaration lock the passphrase out; the recovery
// that follows wraps the new passphrase at this build's costs, not at the
// lowered ones. A declaration of lower costs that still opens (as an older
// build could have written) gets them raised by a plain passphrase change.
TEST_F(EncryptionTamperKeyring, PassphraseChangesWrapAtThisBuildsCosts) {
  const std::string code = encrypted_and_backed_up("weakened");
  Json declaration = Json::parse(testing::read_text(declaration_file("weakened")));
  declaration["kdf"]["m_cost_kib"] = 8;
  declaration["kdf"]["t_cost"] = 1;
  testing::write_text(declaration_file("weakened"), declaration.dump(2));
  {
    Headless app(data_.path());
    const Json rotated = app.ok(
        "rotate_backup_passphrase_with_code",
        testing::req(
            {{"destination", dest("weakened")}, {"transcribed", code}, {"new_passphrase", kNew}}));
    EXPECT_EQ(rotated["source"], "recovery_code") << rotated.dump();
    EXPECT_EQ(app.finish(), 0);
  }
  check_declaration(testing::read_text(declaration_file("weakened")), code, kNew);

  // The same key wrapped under kNew at 64 KiB and one pass, as a
  // declaration that opens.
  auto key = recovery::parse_code(code);
  ASSERT_TRUE(key.has_value());
  auto stored = EncryptionDeclaration::from_json(testing::read_text(declaration_file("weakened")));
  ASSERT_TRUE(stored.has_value());
  auto wrap = encryption::wrap_under_passphrase(SecretBytes::from_text(kNew), *key, {64, 1, 1});
  ASSERT_TRUE(wrap.has_value());
  stored->kdf.m_cost_kib = 64;
  stored->kdf.t_cost = 1;
  stored->kdf.salt = wrap->salt;
  stored->wrapped_dek = wrap->wrapped_dek;
  testing::write_text(declaration_file("weakened"), stored->to_json());
  {
    Headless app(data_.path());
    const Json rotated =
        app.ok("rotate_backup_passphrase", testing::req({{"destination", dest("weakened")},
                                                         {"current_passphrase", kNew},
                                                         {"new_passphrase", kThird}}));
    EXPECT_EQ(rotated["source"], "passphrase") << rotated.dump();
    EXPECT_EQ(app.finish(), 0);
  }
  check_declaration(testing::read_text(declaration_file("weakened")), code, kThird);
}

}  // namespace qm::desktop::encryption_tamper_keyring_test
