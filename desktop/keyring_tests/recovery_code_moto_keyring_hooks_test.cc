// The recovery-code commands over a saved object store in the store of the
// tests (moto_server, the CTest fixture "object_store"), encrypted by the
// set-up commands and backed up once, with gnome-keyring holding its
// credential and passphrase. The program trusts the store's certificate
// authority only through the test hooks, so these cases are built with them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/format/key_material.h"
#include "backup/format/recovery_code.h"
#include "testing/backup/encryption_setup_round.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/recovery_code_cases.h"
#include "testing/process/headless.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::recovery_code_moto_keyring_hooks_test {

using namespace testing::encryption_setup_round;
using namespace testing::recovery_code_cases;
using testing::Headless;
using testing::MotoStore;

// The code of a key no destination has.
std::string stranger_code() {
  // The random bytes stay in a SecretBytes, and the key is built from a view of exactly kSize of
  // them, the length BackupKey takes at compile time.
  const SecretBytes bytes(key_material::random_bytes(BackupKey::kSize));
  const BackupKey key(bytes.bytes().first<BackupKey::kSize>());
  // The text is copied into a string of its own, because the object render_code returns is a
  // temporary that ends with this statement.
  return std::string(recovery::render_code(key, "no-destination").text());
}

// One running program takes the same two codes, the store's own and a stranger's, through each
// state of the store: nothing backed up, backed up, and given a new passphrase. Each reply to a
// step goes into `answers`, which is compared at once and searched for secrets at the end, so a
// new step should add its reply there too.
TEST(RecoveryCodeMoto, TheCodeProvesChecksAndGivesTheStoreANewPassphrase) {
  testing::TempDir data;
  testing::TempDir notebooks;
  const std::string bucket = testing::fresh_bucket();
  testing::create_bucket(bucket);
  const MotoStore& moto = MotoStore::shared();
  Headless app(data.path(), Headless::Hooks{"objectstore_ca=" + moto.ca_file.string()});
  testing::open_root(app, notebooks.path() / "Trip.quillmark");
  const Json saved = app.ok("save_object_store_destination",
                            testing::req(testing::saved_bucket_fields("cloud", bucket)));
  const Json store = registered(saved.value("entry_id", ""));
  // The set-up round runs before the audit events are counted below, so its own events stay out of
  // the comparisons.
  const std::string code = begin_and_confirm(app, store).code;
  const std::string other = stranger_code();
  const auto code_req = [&](const std::string& typed) {
    return testing::req({{"destination", store}, {"transcribed", typed}});
  };
  // These counts mark where the two logs stand now. The comparisons at the end read on from them,
  // so the commands under test must come after this point.
  const std::size_t seen = testing::audit_events(data.path(), kLifecycle).size();
  const std::size_t seen_failed = testing::audit_events(data.path(), kLifecycleFailed).size();

  // Nothing backed up yet.
  std::vector<Json> answers{app.ok("check_backup_recovery_code", code_req(code))};
  // With no backup to compare against, a check still succeeds and answers "indeterminate", even
  // for the right code. An unlock in the same state is an error.
  EXPECT_EQ(answers.back(), check_reply("indeterminate"));
  answers.push_back(app.err("unlock_backup_with_code", code_req(code)));
  EXPECT_EQ(answers.back(), failure("no_backup", kNothingBackedUp));

  answers.push_back(back_up(app, store));
  EXPECT_EQ(answers.back()["ok"].value("encrypted", false), true) << answers.back().dump();
  // The keyring and the audit log name the store by this destination_id, not by the entry_id it
  // was saved under.
  const std::string id = answers.back()["ok"].value("destination_id", "");
  const std::string remembered = keyring_lookup(id);
  EXPECT_EQ(remembered, kPassphrase);

  answers.push_back(app.ok("check_backup_recovery_code", code_req(code)));
  EXPECT_EQ(answers.back(), check_reply("matches"));
  // The stranger's code is a normal answer for a check but a failure for an unlock. Only the
  // unlock adds to the rejections compared at the end.
  answers.push_back(app.ok("check_backup_recovery_code", code_req(other)));
  EXPECT_EQ(answers.back(), check_reply("does_not_match"));
  answers.push_back(app.err("unlock_backup_with_code", code_req(other)));
  EXPECT_EQ(answers.back(), failure("wrong_passphrase", kDifferentDestination));
  answers.push_back(app.ok("unlock_backup_with_code", code_req(code)));
  EXPECT_EQ(answers.back(), Json({{"destination_id", id},
                                  {"source", "recovery_code"},
                                  {"remembered", false},
                                  {"not_remembered_because", nullptr}}));
  // Unlocking by code leaves the keyring entry as it was, in line with "remembered" being false in
  // the reply.
  EXPECT_EQ(keyring_lookup(id), remembered);

  constexpr std::string_view kNew = "a brand new passphrase";
  // The recovery code stands in for the current passphrase, which the request does not carry.
  // Unlike the unlock above, this command replaces the passphrase in the keyring.
  answers.push_back(app.ok(
      "rotate_backup_passphrase_with_code",
      testing::req({{"destination", store}, {"transcribed", code}, {"new_passphrase", kNew}})));
  EXPECT_EQ(answers.back(),
            Json({{"destination_id", id}, {"source", "recovery_code"}, {"remembered", true}}));
  EXPECT_EQ(keyring_lookup(id), kNew);
  // The same code still matches, since the rotation wraps the key anew under another passphrase
  // and leaves the key itself unchanged.
  answers.push_back(app.ok("check_backup_recovery_code", code_req(code)));
  EXPECT_EQ(answers.back(), check_reply("matches"));
  // The store opens with the passphrase the rotation remembered.
  answers.push_back(back_up(app, store));
  EXPECT_EQ(answers.back()["ok"].value("encrypted", false), true) << answers.back().dump();
  // The program has to end before its logs, standard error and data directory are read, so that
  // nothing more is written during the comparisons.
  EXPECT_EQ(app.finish(), 0);

  const auto events = testing::audit_events_from(data.path(), kLifecycle, seen);
  // The order is that of the commands. The two imports come from the unlock with the right code
  // and from the rotation. The unlock refused for want of a backup and the one with the stranger's
  // code leave none.
  EXPECT_EQ(
      events_of(events, {"backup_recovery_code_checked", "backup_recovery_code_imported",
                         "backup_key_rewrapped"}),
      (std::vector<std::string>{
          "backup_recovery_code_checked destination_id=" + id +
              " outcome=indeterminate unlocked=false",
          "backup_recovery_code_checked destination_id=" + id + " outcome=matches unlocked=false",
          "backup_recovery_code_checked destination_id=" + id +
              " outcome=does_not_match unlocked=false",
          "backup_recovery_code_imported destination_id=" + id,
          "backup_recovery_code_imported destination_id=" + id,
          "backup_key_rewrapped destination_id=" + id +
              " kdf=argon2id aead=xchacha20poly1305 m_cost_kib=19456 source=recovery_code",
          "backup_recovery_code_checked destination_id=" + id +
              " outcome=matches unlocked=false"}));
  // One rejection is expected, with a count of 1: neither the "no_backup" refusal nor the check
  // that answered "does_not_match" counts as a failed attempt.
  EXPECT_EQ(events_of(testing::audit_events_from(data.path(), kLifecycleFailed, seen_failed),
                      {"backup_recovery_code_rejected"}),
            std::vector<std::string>{"backup_recovery_code_rejected destination_id=" + id +
                                     " reason=wrong_destination consecutive_failures=1"});

  testing::SecretScan scan;
  // The two calls pair codes and passphrases only to cover all four: the store's code, the
  // stranger's, the new passphrase and the first one.
  add_round_secrets(scan, code, kNew);
  add_round_secrets(scan, other, kPassphrase);
  scan.add(moto.secret_access_key);
  std::string replies;
  for (const Json& answer : answers) replies += answer.dump();
  scan.check_text("answers", replies);
  scan.check_text("standard error", app.stderr_text());
  scan.check_tree(data.path());
}

}  // namespace qm::desktop::recovery_code_moto_keyring_hooks_test
