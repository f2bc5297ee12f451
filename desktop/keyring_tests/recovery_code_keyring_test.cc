// The recovery-code commands through the real `quillmark --headless` with
// gnome-keyring as its Secret Service, over folders the program itself
// encrypted (the set-up commands, each code kept from begin) and backed up
// once. The keyring (secret-tool), the key witness file and the audit trail
// are the witnesses that a code proved or checked leaves nothing behind.
// The object store of the tests, which the program reaches only through the
// test hooks, is in recovery_code_moto_keyring_hooks_test.cc. This program
// runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "testing/backup/encryption_setup_round.h"
#include "testing/backup/recovery_code_cases.h"
#include "testing/process/closed_port.h"
#include "testing/process/headless.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::recovery_code_keyring_test {

namespace fs = std::filesystem;
using namespace testing::encryption_setup_round;
using namespace testing::recovery_code_cases;
using testing::Headless;

// No folder is encrypted with this passphrase, so typing it must fail for each of them.
constexpr std::string_view kWrongPassphrase = "incorrect mule staple";

// Four folders made once for every case: `a` and `b` encrypted and backed
// up, `c` encrypted with nothing backed up, `d` plain and backed up.
struct Folders {
  // The directories come before notebook because its initialiser reads place; members are
  // initialised in the order they are declared.
  testing::TempDir data;
  testing::TempDir place;
  fs::path notebook = place.path() / "Trip.quillmark";
  std::string code_a, code_b, code_c;
  std::string id_a, id_b;
  std::string answers;  // everything the set-up answered after begin

  fs::path folder(std::string_view name) const { return place.path() / name; }
  Json dest(std::string_view name) const {
    return {{"kind", "path"}, {"path", folder(name).string()}};
  }
  // Reads the marker on each call, so it also serves `c` and `d`, whose ids are not kept in a
  // field. A marker without an id gives "".
  std::string id_of(std::string_view name) const {
    return Json::parse(testing::read_text(folder(name) / ".quillmark-backup-destination.json"))
        .value("destination_id", "");
  }
  // Returns the stored text unparsed, so a case can compare it before and after a command and
  // notice any change at all.
  std::string declaration(std::string_view name) const {
    return testing::read_text(folder(name) / ".quillmark-backup-encryption.json");
  }
  fs::path witness_file() const {
    return data.path() / "com.kestrelia.quillmark" / "quillmark" / "backup-key-witness.json";
  }
};

class RecoveryCodeKeyring : public ::testing::Test {
 protected:
  // Runs once for the suite. The cases share the folders, the keyring and the audit trail, so what
  // one case changes stays changed for those after it: `b`, for example, ends with another
  // passphrase.
  static void SetUpTestSuite() {
    world_ = std::make_unique<Folders>();
    Folders& w = *world_;
    Headless app(w.data.path());
    testing::open_root(app, w.notebook);
    for (auto [name, code, backed_up] :
         {std::tuple{"a", &w.code_a, true}, {"b", &w.code_b, true}, {"c", &w.code_c, false}}) {
      // The round is confirmed with the default passphrase, which is why the cases expect
      // kPassphrase in the keyring. Only the confirmation goes into answers, because begin's
      // answer holds the code and would fail the scan in the last case.
      const Round round = begin_and_confirm(app, w.dest(name));
      *code = round.code;
      w.answers += round.confirmed.dump();
      if (backed_up) w.answers += back_up(app, w.dest(name)).dump();
    }
    // `d` never goes through a set-up round, so this backup leaves it plain.
    w.answers += back_up(app, w.dest("d")).dump();
    EXPECT_EQ(app.finish(), 0);
    // Read once the program has finished, from the markers it left in the folders.
    w.id_a = w.id_of("a");
    w.id_b = w.id_of("b");
  }
  // Releases the shared folders when the suite ends instead of leaving them to the destruction of
  // statics at exit.
  static void TearDownTestSuite() { world_.reset(); }

  const Folders& w() const { return *world_; }
  // Fits the check and unlock commands. The rotation also needs new_passphrase, so its callers
  // build their own request.
  Json code_req(std::string_view name, std::string_view code) const {
    return testing::req({{"destination", w().dest(name)}, {"transcribed", code}});
  }
  // The events of `area` written since the case began, of the given ops.
  std::vector<std::string> new_events(std::string_view area,
                                      const std::vector<std::string_view>& ops) const {
    // Skips the events counted in SetUp, then keeps those with the wanted ops in the order they
    // were written. The expected lists therefore check order and number as well as content.
    return events_of(testing::audit_events_from(w().data.path(), area, seen(area)), ops);
  }
  // Any area other than kLifecycle gets the count of the failed one, so a third area would need a
  // count of its own here and in SetUp.
  std::size_t seen(std::string_view area) const {
    return area == kLifecycle ? seen_ : seen_failed_;
  }

  // The audit trail grows over the whole suite. If it held 12 lifecycle events when a case began,
  // seen_ is 12 and new_events reports from the 13th on.
  void SetUp() override {
    seen_ = testing::audit_events(w().data.path(), kLifecycle).size();
    seen_failed_ = testing::audit_events(w().data.path(), kLifecycleFailed).size();
  }

  // Static because gtest makes a new fixture object for every case, while the folders have to
  // outlive each of them.
  static std::unique_ptr<Folders> world_;
  std::size_t seen_ = 0;
  std::size_t seen_failed_ = 0;
};
std::unique_ptr<Folders> RecoveryCodeKeyring::world_;

TEST_F(RecoveryCodeKeyring, TheRightCodeMatchesAndUnlocksWithoutKeepingAnything) {
  const std::string witness = testing::read_text(w().witness_file());
  // The case needs a remembered passphrase to begin with; without one, finding the keyring
  // unchanged at the end would prove nothing about eviction.
  ASSERT_EQ(keyring_lookup(w().id_a), kPassphrase);
  Headless app(w().data.path());
  testing::open_root(app, w().notebook);
  // A check only compares. Its audit event below says unlocked=false although the code matches,
  // and the unlock is a separate command.
  const Json checked = app.ok("check_backup_recovery_code", code_req("a", w().code_a));
  EXPECT_EQ(checked, check_reply("matches"));
  const Json unlocked = app.call("unlock_backup_with_code", code_req("a", w().code_a));
  // The id is copied from the answer because its value is not the point here. Everything else is
  // compared whole, so an additional field would fail the case too.
  EXPECT_EQ(unlocked, Json({{"id", unlocked.value("id", 0)},
                            {"ok",
                             {{"destination_id", w().id_a},
                              {"source", "recovery_code"},
                              {"remembered", false},
                              {"not_remembered_because", nullptr}}}}));
  // Compared here while the program runs and again after it has finished, so a write put off until
  // the backup or the exit is caught as well.
  EXPECT_EQ(testing::read_text(w().witness_file()), witness);
  EXPECT_EQ(keyring_lookup(w().id_a), kPassphrase);
  const Json backed_up = back_up(app, w().dest("a"));
  EXPECT_EQ(backed_up["ok"].value("encrypted", false), true) << backed_up.dump();
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(testing::read_text(w().witness_file()), witness);
  EXPECT_EQ(keyring_lookup(w().id_a), kPassphrase);
  // Nothing was stored, evicted or unwrapped for the code: the backup found
  // the remembered passphrase as before.
  EXPECT_EQ(new_events(kLifecycle, {"backup_recovery_code_checked", "backup_recovery_code_imported",
                                    "backup_key_cache_stored", "backup_key_cache_evicted",
                                    "backup_key_unwrapped"}),
            (std::vector<std::string>{
                "backup_recovery_code_checked destination_id=" + w().id_a +
                    " outcome=matches unlocked=false",
                "backup_recovery_code_imported destination_id=" + w().id_a,
                "backup_key_unwrapped destination_id=" + w().id_a + " source=cache"}));
}

TEST_F(RecoveryCodeKeyring, FailuresCountAcrossPassphrasesAndCodesButNotAcrossChecks) {
  // Saved passphrases are not read, so the typed ones are tried.
  Headless app(w().data.path(), {"env", "QUILLMARK_PASSPHRASE_STORE=disabled"});
  const Json wrong_passphrase =
      testing::req({{"destination", w().dest("a")}, {"passphrase", kWrongPassphrase}});
  const auto wrong_unlock = [&] {
    const Json answer = app.err("unlock_backup_destination", wrong_passphrase);
    EXPECT_EQ(answer["step"], "wrong_passphrase") << answer.dump();
  };
  // The count runs like this: two wrong passphrases make 1 and 2, the code of `b` makes 3, the
  // checks add nothing, the next wrong passphrase makes 4, the right code starts the count over,
  // and the last wrong passphrase is 1 again.
  wrong_unlock();
  wrong_unlock();
  // The code of `b` reads perfectly well but belongs to another folder, so it is rejected as
  // wrong_destination and counted, unlike a code that cannot be read.
  const Json other = app.err("unlock_backup_with_code", code_req("a", w().code_b));
  EXPECT_EQ(other, failure("wrong_passphrase", kDifferentDestination));
  // If checks counted, these five would push the next failure to 9 instead of 4.
  for (int i = 0; i < 5; ++i) {
    const Json checked = app.ok("check_backup_recovery_code", code_req("a", w().code_b));
    EXPECT_EQ(checked, check_reply("does_not_match"));
  }
  wrong_unlock();
  // The right code clears failures made with passphrases too, since both kinds share one count.
  app.ok("unlock_backup_with_code", code_req("a", w().code_a));
  wrong_unlock();
  EXPECT_EQ(app.finish(), 0);

  // Stops just before the number, so each expected line only adds its count and source.
  const std::string unwrap = "backup_key_unwrap_failed destination_id=" + w().id_a +
                             " reason=wrong_passphrase consecutive_failures=";
  EXPECT_EQ(
      new_events(kLifecycleFailed, {"backup_key_unwrap_failed", "backup_recovery_code_rejected"}),
      (std::vector<std::string>{unwrap + "1 source=supplied", unwrap + "2 source=supplied",
                                "backup_recovery_code_rejected destination_id=" + w().id_a +
                                    " reason=wrong_destination consecutive_failures=3",
                                unwrap + "4 source=supplied", unwrap + "1 source=supplied"}));
  // All five checks leave a trace, but among the ordinary events and not among the failures.
  const auto checks = new_events(kLifecycle, {"backup_recovery_code_checked"});
  EXPECT_EQ(checks,
            std::vector<std::string>(5, "backup_recovery_code_checked destination_id=" + w().id_a +
                                            " outcome=does_not_match unlocked=false"));
}

TEST_F(RecoveryCodeKeyring, NothingToProveAgainstAndADestinationThatDoesNotAnswer) {
  Headless app(w().data.path());
  // Encrypted with nothing backed up, and plain with backups.
  for (const auto& [name, code] : {std::pair{"c", w().code_c}, {"d", w().code_a}}) {
    SCOPED_TRACE(name);
    // The code given for `c` is its own, yet the answer is indeterminate, because without a backup
    // there is nothing to try it on. `d` has no code, so it is given that of `a`.
    EXPECT_EQ(app.ok("check_backup_recovery_code", code_req(name, code)),
              check_reply("indeterminate"));
    // What a check reports as an outcome is an error for unlocking and for rotating, since neither
    // can go on with an unproven code.
    EXPECT_EQ(app.err("unlock_backup_with_code", code_req(name, code)),
              failure("no_backup", kNothingBackedUp));
    EXPECT_EQ(app.err("rotate_backup_passphrase_with_code",
                      testing::req({{"destination", w().dest(name)},
                                    {"transcribed", code},
                                    {"new_passphrase", "a brand new passphrase"}})),
              failure("no_backup", kNothingBackedUp));
  }
  // The destination is opened first: a store that does not answer is
  // reported before a code that does not read.
  const Json saved =
      app.ok("save_object_store_destination",
             testing::req({{"nickname", "stopped"},
                           {"bucket", "bkt"},
                           {"region", "us-east-1"},
                           {"host", "127.0.0.1:" + std::to_string(testing::closed_port())},
                           {"addressing", "path"},
                           {"access_key_id", "AKID"},
                           {"secret_access_key", "stopped-store-secret"}}));
  const Json stopped = registered(saved.value("entry_id", ""));
  // "hello" is no recovery code. Had it been read first, the answer would be wrong_passphrase
  // instead of destination_unavailable.
  const Json unavailable =
      app.err("unlock_backup_with_code",
              testing::req({{"destination", stopped}, {"transcribed", "hello"}}));
  EXPECT_EQ(unavailable["step"], "destination_unavailable") << unavailable.dump();
  EXPECT_EQ(app.finish(), 0);
  // Neither a missing backup nor an unreachable store counts as a rejected code, so no such event
  // is written.
  EXPECT_EQ(new_events(kLifecycleFailed, {"backup_recovery_code_rejected"}),
            std::vector<std::string>{});
  // Two events for six commands on `c` and `d`: only the checks write this one, in the order the
  // loop visits the folders.
  EXPECT_EQ(
      new_events(kLifecycle, {"backup_recovery_code_checked"}),
      (std::vector<std::string>{"backup_recovery_code_checked destination_id=" + w().id_of("c") +
                                    " outcome=indeterminate unlocked=false",
                                "backup_recovery_code_checked destination_id=" + w().id_of("d") +
                                    " outcome=indeterminate unlocked=false"}));
}

TEST_F(RecoveryCodeKeyring, ACodeThatDoesNotReadIsAnsweredWithWhatIsWrongWithIt) {
  const std::string declaration = w().declaration("a");
  Headless app(w().data.path());
  std::vector<std::string> reasons;
  std::string answers;
  for (const TranscriptionCase& c : transcription_cases(w().code_a, w().code_b)) {
    SCOPED_TRACE(c.name);
    // The three commands share one request, with new_passphrase included for the rotation, and
    // must give the same answer to the same misread code.
    for (const char* command : {"check_backup_recovery_code", "unlock_backup_with_code",
                                "rotate_backup_passphrase_with_code"}) {
      const Json answer = app.err(command, testing::req({{"destination", w().dest("a")},
                                                         {"transcribed", c.text},
                                                         {"new_passphrase", "fresh passphrase"}}));
      EXPECT_EQ(answer, failure("wrong_passphrase", c.message)) << command;
      answers += answer.dump();
      // Adds one expected line for each call, so every case contributes three equal lines. They
      // carry no consecutive_failures, unlike the rejection of a code that belongs to another
      // folder.
      reasons.push_back("backup_recovery_code_rejected destination_id=" + w().id_a +
                        " reason=" + std::string(c.reason));
    }
  }
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(new_events(kLifecycleFailed, {"backup_recovery_code_rejected"}), reasons);
  // The rotation was tried with each misread code, and none of those attempts may have rewritten
  // the declaration.
  EXPECT_EQ(w().declaration("a"), declaration);
  // The texts tried are made from both codes, so the secrets of both are looked for: an answer may
  // explain what is wrong with a code but not repeat it.
  testing::SecretScan scan;
  add_round_secrets(scan, w().code_a);
  add_round_secrets(scan, w().code_b);
  scan.check_text("answers", answers);
  scan.check_text("standard error", app.stderr_text());
}

TEST_F(RecoveryCodeKeyring, AnUnreadableChunkSizeIsAnErrorOnlyWhereThereIsAManifest) {
  // Copies keep their destination ids; only the declaration is changed.
  for (const char* name : {"a", "c"}) {
    // The copies get names of their own, so `a` and `c` stay intact for the other cases. They
    // remain beside the originals, but the last case lists its folders by name and does not visit
    // them.
    fs::copy(w().folder(name), w().folder(std::string(name) + "-32k"), fs::copy_options::recursive);
    rewrite_chunk_bytes(w().folder(std::string(name) + "-32k"), 32768);
  }
  Headless app(w().data.path());
  const Json with_manifest = app.err("check_backup_recovery_code", code_req("a-32k", w().code_a));
  EXPECT_EQ(with_manifest["step"], "encryption_state_mismatch") << with_manifest.dump();
  // Only the start of the message is fixed; the detail that follows is left open.
  EXPECT_TRUE(with_manifest.value("message", "")
                  .starts_with("backup destination encryption declaration is unreadable: "))
      << with_manifest.dump();
  // Compared with the whole answer of the check, so both commands must report the same step and
  // the same message.
  EXPECT_EQ(app.err("unlock_backup_with_code", code_req("a-32k", w().code_a)), with_manifest);
  // The declaration of this copy was changed in the same way, but with nothing backed up the check
  // ends as indeterminate before the chunk size matters.
  EXPECT_EQ(app.ok("check_backup_recovery_code", code_req("c-32k", w().code_c)),
            check_reply("indeterminate"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(RecoveryCodeKeyring, TheCodeGivesANewPassphraseAndStillOpensAfterwards) {
  constexpr std::string_view kNew = "a brand new passphrase";
  constexpr std::string_view kNewer = "an even newer passphrase";
  const auto rotate_req = [&](std::string_view code, std::string_view fresh) {
    return testing::req(
        {{"destination", w().dest("b")}, {"transcribed", code}, {"new_passphrase", fresh}});
  };
  const std::string declaration = w().declaration("b");
  std::string answers;
  {
    Headless app(w().data.path());
    // The code is right and only the new passphrase is empty. The attempt must fail without
    // touching the declaration, or the folder would be left under an empty passphrase.
    const Json empty = app.err("rotate_backup_passphrase_with_code", rotate_req(w().code_b, ""));
    EXPECT_EQ(empty, failure("wrong_passphrase", "key unwrap failed with the supplied passphrase"));
    EXPECT_EQ(w().declaration("b"), declaration);
    // Both the code and the passphrase are unacceptable here, and the answer is about the code: it
    // is proved before the new passphrase is looked at.
    const Json wrong_code =
        app.err("rotate_backup_passphrase_with_code", rotate_req(w().code_a, ""));
    EXPECT_EQ(wrong_code, failure("wrong_passphrase", kDifferentDestination));
    const Json rotated =
        app.call("rotate_backup_passphrase_with_code", rotate_req(w().code_b, kNew));
    EXPECT_EQ(
        rotated,
        Json(
            {{"id", rotated.value("id", 0)},
             {"ok",
              {{"destination_id", w().id_b}, {"source", "recovery_code"}, {"remembered", true}}}}));
    answers += empty.dump() + wrong_code.dump() + rotated.dump();
    // Ends the first program before another is started below with the passphrase store disabled, a
    // setting given to it at launch.
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_NE(w().declaration("b"), declaration);
  check_declaration(w().declaration("b"), w().code_b, kNew);
  // The rotation also replaced what the keyring remembers, so the next backup does not come up
  // with the old passphrase.
  EXPECT_EQ(keyring_lookup(w().id_b), kNew);
  // Imported appears twice because the attempt with the empty passphrase had already proved its
  // code. The code of `a` adds none, and only the last attempt wrapped the key again.
  EXPECT_EQ(new_events(kLifecycle, {"backup_recovery_code_imported", "backup_key_rewrapped"}),
            (std::vector<std::string>{
                "backup_recovery_code_imported destination_id=" + w().id_b,
                "backup_recovery_code_imported destination_id=" + w().id_b,
                "backup_key_rewrapped destination_id=" + w().id_b +
                    " kdf=argon2id aead=xchacha20poly1305 m_cost_kib=19456 source=recovery_code"}));
  // A single failure is expected: the attempt with the wrong code never got as far as wrapping the
  // key.
  EXPECT_EQ(new_events(kLifecycleFailed, {"backup_key_rewrap_failed"}),
            std::vector<std::string>{"backup_key_rewrap_failed destination_id=" + w().id_b +
                                     " reason=empty_passphrase source=recovery_code"});

  // The new passphrase opens, the old one does not, the code still matches,
  // also after the passphrase changed again with the passphrase itself.
  Headless app(w().data.path(), {"env", "QUILLMARK_PASSPHRASE_STORE=disabled"});
  // Uses call because the old passphrase must fail and the new one must succeed through the same
  // request.
  const auto unlock = [&](std::string_view passphrase) {
    return app.call("unlock_backup_destination",
                    testing::req({{"destination", w().dest("b")}, {"passphrase", passphrase}}));
  };
  EXPECT_EQ(unlock(kPassphrase)["err"]["step"], "wrong_passphrase");
  EXPECT_TRUE(unlock(kNew).contains("ok"));
  EXPECT_EQ(app.ok("check_backup_recovery_code", code_req("b", w().code_b)),
            check_reply("matches"));
  // This time the current passphrase authorises the change and no code is involved. The code has
  // to match afterwards all the same, so a change of passphrase must not change what the code
  // opens.
  app.ok("rotate_backup_passphrase", testing::req({{"destination", w().dest("b")},
                                                   {"current_passphrase", kNew},
                                                   {"new_passphrase", kNewer}}));
  EXPECT_EQ(app.ok("check_backup_recovery_code", code_req("b", w().code_b)),
            check_reply("matches"));
  EXPECT_EQ(unlock(kNew)["err"]["step"], "wrong_passphrase");
  EXPECT_EQ(app.finish(), 0);

  // Looks for the code of `b` and both new passphrases. The data directory is scanned as well,
  // since the keyring is the one place where a passphrase may be kept.
  testing::SecretScan scan;
  add_round_secrets(scan, w().code_b, kNew);
  scan.add(kNewer);
  scan.check_text("answers", answers);
  scan.check_text("standard error", app.stderr_text());
  scan.check_tree(w().data.path());
}

// The codes appear nowhere but in begin's answers: not in what the
// recovery-code commands answered, the audit trail, the application data or
// the destinations' objects. Declared last, so it runs after every case
// above used them.
TEST_F(RecoveryCodeKeyring, NoCodeIsLeftAnywhere) {
  testing::SecretScan scan;
  // Each call adds the code together with the default passphrase of the set-up rounds.
  for (const std::string* code : {&w().code_a, &w().code_b, &w().code_c}) {
    add_round_secrets(scan, *code);
  }
  // These answers were collected in SetUpTestSuite, where begin's were left out.
  scan.check_text("set-up answers", w().answers);
  scan.check_tree(w().data.path());
  // What a destination holds in the clear, its marker and declaration:
  // every other object is sealed, and the space reserve was written before
  // any code existed.
  for (const char* name : {"a", "b", "c", "d"}) {
    // Looks only at the top level of each folder and does not descend. For `d`, which was never
    // encrypted, that covers the marker but no declaration.
    for (const auto& entry : fs::directory_iterator(w().folder(name))) {
      if (entry.path().extension() == ".json") {
        scan.check_text(entry.path().string(), testing::read_text(entry.path()));
      }
    }
  }
}

}  // namespace qm::desktop::recovery_code_keyring_test
