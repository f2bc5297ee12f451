// The passphrase commands of encrypted destinations against a real Secret
// Service: the real `quillmark --headless` unlocks, rotates and forgets on
// the fixture's private bus, and the keyring is inspected from outside with
// secret-tool. "Without a bus" is the same program on a session bus address
// where nobody listens (the credential store unreachable). Encrypted folders
// are made with the engine's own set-up, under the kit's passphrase.
//
// This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/engine/encryption.h"
#include "backup/format/credential_store.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/key_material.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_service_store.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/outside_declaration.h"
#include "testing/process/destination_registry_file.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/secret_scan.h"
#include "testing/test_support.h"

namespace qm::desktop::encryption_keyring_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Has to equal the passphrase that Place::encrypted seals with; if the two drifted apart, the
// unlocks expected to succeed would answer wrong_passphrase instead.
constexpr std::string_view kRight = "correct horse battery";  // testing::test_passphrase()
constexpr std::string_view kWrong = "incorrect mule staple";
// Shared by unlock and rotate. Rotate also answers it for an empty new passphrase, so the message
// alone does not tell which of the two was at fault.
constexpr std::string_view kWrongMessage = "key unwrap failed with the supplied passphrase";
const std::string kLifecycle = "quillmark.bundle_lifecycle";
// A fragment without outer braces, because the answers that text() returns are compared in that
// form. The reason no_entry means the store was reached and held nothing, as opposed to
// store_unavailable when there is no bus.
constexpr std::string_view kLockedNoEntry =
    R"("err":{"step":"destination_locked","message":"this destination is encrypted and no key )"
    R"(is available on this computer yet","locked_reason":"no_entry"})";

// The saved entry `user` of the backup service as secret-tool prints it, or
// "" when there is none.
std::string lookup(const std::string& user) {
  // Runs on the test's own session bus, also in the cases whose program was started without one,
  // so it shows what the fixture's keyring really holds. A non-zero exit, as for an absent entry,
  // becomes the empty string.
  const auto run = testing::run_program(
      {"secret-tool", "lookup", "service", std::string(kBackupServiceName), "user", user});
  return run.status == 0 ? run.out : "";
}

// Saves `value` under `user` with secret-tool, from outside the program.
void keyring_store(const std::string& user, std::string_view value) {
  // The value travels as the positional argument $1 (the second "sh" fills $0), so the shell does
  // not interpret quotes or dollar signs in it. printf %s adds no newline; with one, the saved
  // secret would differ from the passphrase and fail to open the key.
  const auto run = testing::run_program(
      {"sh", "-c", "printf %s \"$1\" | secret-tool store --label=test service \"$2\" user \"$3\"",
       "sh", std::string(value), std::string(kBackupServiceName), user});
  // ASSERT needs a function returning void, and it leaves only this helper: the calling test goes
  // on, already marked as failed.
  ASSERT_EQ(run.status, 0);
}

// The events of the given ops, in order, as "op fields".
std::vector<std::string> events_of(const fs::path& home, std::vector<std::string_view> ops) {
  std::vector<std::string> out;
  // The outer loop runs over the log, so the result keeps the order of the log whatever the order
  // of `ops`. The expected lists in the tests depend on that.
  for (std::string& event : testing::audit_events(home, kLifecycle)) {
    for (std::string_view op : ops) {
      // The added space makes the whole op name match: "backup_key_rewrap" would not pick up
      // "backup_key_rewrapped ...". The second test takes an event that has no fields at all.
      if (event.starts_with(std::string(op) + " ") || event == op) {
        out.push_back(std::move(event));
        // The event has just been moved from, so it must not be compared with the remaining ops.
        break;
      }
    }
  }
  return out;
}

// A temporary home (the program's data home) and destination folders.
class Place {
 public:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path app() const { return home() / "com.kestrelia.quillmark"; }
  // The file in which the program lists the destinations whose passphrase it has saved. Tests read
  // it, plant it ahead of a run, or damage it, so this path must stay the one the program uses.
  fs::path witness_file() const { return app() / "quillmark" / "backup-key-witness.json"; }
  fs::path folder(std::string_view name) const { return dir_.path() / name; }
  Json dest(std::string_view name) const {
    return {{"kind", "path"}, {"path", folder(name).string()}};
  }
  // A plain folder destination; answers its destination id.
  std::string plain(std::string_view name) const {
    // Opening the replica is also what gives the folder its destination id, the name under which
    // the keyring, the witness and the audit events know it.
    auto transport = destination::open_folder_replica(folder(name).string());
    EXPECT_TRUE(transport.has_value());
    // A function that returns a string cannot use ASSERT, so a failed open is recorded above and
    // the empty id keeps the missing transport from being dereferenced.
    return transport ? std::string(transport->destination_id()) : "";
  }
  // A folder encrypted under kRight; answers its destination id.
  std::string encrypted(std::string_view name) const {
    auto transport = destination::open_folder_replica(folder(name).string());
    EXPECT_TRUE(transport.has_value());
    if (!transport) return "";
    // Copied out before the transport is moved into establish_encryption below; afterwards it
    // could no longer be asked for its id.
    std::string id(transport->destination_id());
    // Each call draws 32 new random bytes, so no two folders share them. The quick costs keep the
    // passphrase derivation short, which matters in a program that seals and unlocks this often.
    auto sealed = encryption::establish_encryption(
        std::move(*transport), testing::test_passphrase(),
        SecretBytes(key_material::random_bytes(32)), testing::kQuickCosts);
    EXPECT_TRUE(sealed.has_value());
    return id;
  }
  // The raw text, so that a test can compare it byte for byte or unwrap the key from it without
  // the program.
  std::string declaration(std::string_view name) const {
    return testing::read_text(folder(name) / std::string(EncryptionDeclaration::kObjectKey));
  }
  // The witness as "id:backend" lines ("-" for no backend).
  std::string witness() const {
    // Text that is not JSON makes the parse throw and fails the test. An empty answer therefore
    // means a witness that is there and lists nothing, which is what the forget cases check.
    const Json file = Json::parse(testing::read_text(witness_file()));
    std::string out;
    // Lines come out in file order. The order carries meaning: the first entry is the one evicted
    // when the list is full, and a destination unlocked again moves to the end.
    for (const Json& entry : file["payload"]["destinations"]) {
      out += entry["destination_id"].get<std::string>() + ":" +
             (entry["backend"].is_null() ? "-" : entry["backend"].get<std::string>()) + "\n";
    }
    return out;
  }
  void write_witness(const Json& destinations) const {
    // Called before the program has run in this home, so the directories may not exist yet, and
    // ofstream does not create them.
    fs::create_directories(witness_file().parent_path());
    // The stream is a temporary that is flushed and closed at the end of the statement, so a
    // program started next reads the complete file.
    std::ofstream(witness_file())
        << Json{{"schema_version", 1}, {"payload", {{"destinations", destinations}}}}.dump();
  }
  // The program as the user starts it (on the fixture's bus).
  testing::Headless app_on_bus() const { return testing::Headless(home()); }
  // The program with `settings` ("NAME=value") added to its environment.
  testing::Headless app_with(std::vector<std::string> settings) const {
    // Forms the command prefix `env NAME=value ...`, so "env" has to come first. Only the started
    // program sees the settings; the test process and its secret-tool calls keep their own
    // environment.
    settings.insert(settings.begin(), "env");
    return testing::Headless(home(), std::move(settings));
  }
  // The program on a session bus where nobody listens.
  testing::Headless app_without_bus() const {
    // The socket path lies in this place's temporary directory and nothing creates it, so
    // connecting fails. No running bus has to be stopped, and the other programs of the same test
    // can still use the fixture's.
    return app_with({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "no-bus").string()});
  }

 private:
  testing::TempDir dir_;
};

std::string backend() { return std::string(kNativeCredentialBackendId); }

// What the unlock, rotate and forget cases share: a place of the case's own,
// and the commands' arguments for its folders ("dest" unless named).
class KeyringCase : public ::testing::Test {
 protected:
  // Only builds the request; the test chooses how to send it: text() for the exact answer, ok() or
  // err() for the parsed body of the expected outcome.
  Json unlock(std::string_view passphrase, std::string_view name = "dest") const {
    return testing::req({{"destination", place.dest(name)}, {"passphrase", passphrase}});
  }
  Json rotate(std::string_view current, std::string_view fresh) const {
    return testing::req({{"destination", place.dest("dest")},
                         {"current_passphrase", current},
                         {"new_passphrase", fresh}});
  }

  // GoogleTest constructs a new fixture object per test, so home, folders, witness and audit log
  // start empty each time. The keyring is not part of it; its entries are kept apart by
  // destination id.
  Place place;
};
using EncryptionUnlockKeyring = KeyringCase;
using EncryptionRotateKeyring = KeyringCase;
using EncryptionForgetKeyring = KeyringCase;

// --- unlock -----------------------------------------------------------------

TEST_F(EncryptionUnlockKeyring, WrongPassphrasesCountUntilTheRightOneIsSavedAndWitnessed) {
  const std::string id = place.encrypted("dest");
  auto app = place.app_on_bus();
  // Both attempts go to one process and get the same answer. The growing count shows only in the
  // audit log, as 1 and then 2.
  const std::string first = app.text("unlock_backup_destination", unlock(kWrong));
  const std::string second = app.text("unlock_backup_destination", unlock(kWrong));
  const std::string wrong = R"("err":{"step":"wrong_passphrase","message":")" +
                            std::string(kWrongMessage) + R"(","locked_reason":null})";
  EXPECT_EQ(first, wrong);
  EXPECT_EQ(second, wrong);
  const std::string right = app.text("unlock_backup_destination", unlock(kRight));
  EXPECT_EQ(right,
            R"("ok":{"destination_id":")" + id +
                R"(","source":"passphrase","remembered":true,"not_remembered_because":null})");
  const std::string again = app.text("unlock_backup_destination", unlock("x"));
  EXPECT_EQ(app.finish(), 0);
  // The saved passphrase opens the key, so the typed text is never tried.
  EXPECT_EQ(again,
            R"("ok":{"destination_id":")" + id +
                R"(","source":"passphrase","remembered":true,"not_remembered_because":null})");
  EXPECT_EQ(lookup(id), kRight);
  EXPECT_EQ(place.witness(), id + ":" + backend() + "\n");
  const std::string stored =
      "backup_key_cache_stored destination_id=" + id + " backend=" + backend();
  // Ends right after the equals sign, so that each expected event appends its own count and
  // source.
  const std::string failed = "backup_key_unwrap_failed destination_id=" + id +
                             " reason=wrong_passphrase consecutive_failures=";
  // The fourth unlock is logged with source=cache and followed by a second stored event: a saved
  // passphrase that works is saved again. Eviction is among the requested ops although none is
  // expected, so a stray one would fail the comparison.
  EXPECT_EQ(events_of(place.home(), {"backup_key_unwrap_failed", "backup_key_unwrapped",
                                     "backup_key_cache_stored", "backup_key_cache_evicted"}),
            (std::vector<std::string>{
                failed + "1 source=supplied", failed + "2 source=supplied",
                "backup_key_unwrapped destination_id=" + id + " source=supplied", stored,
                "backup_key_unwrapped destination_id=" + id + " source=cache", stored}));

  // A success clears the count: the next wrong passphrase counts 1 again.
  // (Without saved passphrases being read, so that the typed ones are tried.)
  auto later = place.app_with({"QUILLMARK_PASSPHRASE_STORE=disabled"});
  // Taken after the first program has finished and before the second gets a request. It is 2 here,
  // so the slice below begins with the second program's first failure.
  const std::size_t seen = events_of(place.home(), {"backup_key_unwrap_failed"}).size();
  EXPECT_EQ(later.text("unlock_backup_destination", unlock(kWrong)), wrong);
  // Without this success between the two wrong attempts the second failure would be logged as 2;
  // with it both are logged as 1.
  later.ok("unlock_backup_destination", unlock(kRight));
  EXPECT_EQ(later.text("unlock_backup_destination", unlock(kWrong)), wrong);
  EXPECT_EQ(later.finish(), 0);
  const auto counted = events_of(place.home(), {"backup_key_unwrap_failed"});
  EXPECT_EQ(
      std::vector<std::string>(counted.begin() + static_cast<std::ptrdiff_t>(seen), counted.end()),
      (std::vector<std::string>{failed + "1 source=supplied", failed + "1 source=supplied"}));

  // The wrong passphrase is scanned for as well, since a mistyped one may be nearly right. The
  // tree of the home includes the witness and the audit log, and the scan comes after both
  // programs have finished writing.
  testing::SecretScan scan;
  scan.add(kRight);
  scan.add(kWrong);
  scan.check_text("answers", first + second + right + again);
  scan.check_text("standard error", app.stderr_text() + later.stderr_text());
  scan.check_tree(place.home());
}

TEST_F(EncryptionUnlockKeyring, AStaleSavedPassphraseIsReplacedAndAWorkingOneIsKept) {
  const std::string stale_id = place.encrypted("stale");
  const std::string kept_id = place.encrypted("kept");
  // One saved passphrase that no longer opens its folder and one that does, both put there from
  // outside. Neither has a witness entry until the unlock writes it.
  keyring_store(stale_id, "an old passphrase");
  keyring_store(kept_id, kRight);
  auto app = place.app_on_bus();
  const Json replaced = app.ok("unlock_backup_destination", unlock(kRight, "stale"));
  // The typed text is wrong on purpose. The unlock succeeds through the saved passphrase, and the
  // keyring must afterwards still hold that one and not the typed text.
  const Json kept = app.ok("unlock_backup_destination", unlock(kWrong, "kept"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(replaced["remembered"], true);
  EXPECT_EQ(kept["remembered"], true);
  EXPECT_TRUE(kept["not_remembered_because"].is_null());
  EXPECT_EQ(lookup(stale_id), kRight);
  EXPECT_EQ(lookup(kept_id), kRight);
  EXPECT_EQ(place.witness(), stale_id + ":" + backend() + "\n" + kept_id + ":" + backend() + "\n");
  // For the stale entry the saved passphrase is tried first, fails and is evicted, and then the
  // typed one opens the key. That failure has source=cache and a count of 0, so a stale entry does
  // not add to the user's own wrong attempts.
  EXPECT_EQ(events_of(place.home(), {"backup_key_cache_evicted", "backup_key_unwrap_failed",
                                     "backup_key_unwrapped"}),
            (std::vector<std::string>{
                "backup_key_unwrap_failed destination_id=" + stale_id +
                    " reason=wrong_passphrase consecutive_failures=0 source=cache",
                "backup_key_cache_evicted destination_id=" + stale_id + " reason=stale",
                "backup_key_unwrapped destination_id=" + stale_id + " source=supplied",
                "backup_key_unwrapped destination_id=" + kept_id + " source=cache"}));
}

TEST_F(EncryptionUnlockKeyring, TheDisabledPolicyReadsNoSavedPassphraseYetSavesTheRightOne) {
  const std::string id = place.encrypted("dest");
  // A stale entry makes a read visible: if it were tried, the log would show a failure with
  // source=cache and an eviction, as in the stale case above.
  keyring_store(id, "an old passphrase");
  auto app = place.app_with({"QUILLMARK_PASSPHRASE_STORE=disabled"});
  const Json unlocked = app.ok("unlock_backup_destination", unlock(kRight));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(unlocked["remembered"], true);
  EXPECT_TRUE(unlocked["not_remembered_because"].is_null());
  EXPECT_EQ(lookup(id), kRight);
  EXPECT_EQ(place.witness(), id + ":" + backend() + "\n");
  // The old entry was overwritten, never read: nothing was tried with it.
  EXPECT_EQ(
      events_of(place.home(),
                {"backup_key_cache_evicted", "backup_key_unwrap_failed", "backup_key_unwrapped"}),
      (std::vector<std::string>{"backup_key_unwrapped destination_id=" + id + " source=supplied"}));
}

TEST_F(EncryptionUnlockKeyring, AWitnessEntryWithoutABackendStopsBeforeTheDeclarationIsRead) {
  // A plain folder: reading its declaration would answer a state mismatch.
  const std::string id = place.plain("dest");
  // The braces nest as argument list, one object, its members. With one level fewer the array
  // would hold two name and value pairs instead of one destination.
  place.write_witness(Json::array({{{"destination_id", id}, {"backend", nullptr}}}));
  auto app = place.app_on_bus();
  const Json err = app.err("unlock_backup_destination", unlock(kRight));
  EXPECT_EQ(app.finish(), 0);
  // The step is "write" and not encryption_state_mismatch, which shows that the witness is checked
  // before the folder. The entry is neither repaired nor dropped, and nothing reaches the keyring.
  EXPECT_EQ(err["step"], "write");
  EXPECT_NE(err["message"].get<std::string>().find(id), std::string::npos) << err.dump();
  EXPECT_EQ(lookup(id), "");
  EXPECT_EQ(place.witness(), id + ":-\n");
  EXPECT_EQ(events_of(place.home(), {"backup_key_witness_damaged", "backup_key_cache_stored"}),
            (std::vector<std::string>{"backup_key_witness_damaged destination_id=" + id +
                                      " reason=witness_missing"}));
}

TEST_F(EncryptionUnlockKeyring, The65thDestinationEvictsTheFirstAndAListedOneMovesToTheEnd) {
  // Two real folders are enough: one that is already listed and one that will be new. The other
  // entries need only a name and a keyring entry, as they are never opened.
  const std::string listed = place.encrypted("listed");
  const std::string fresh = place.encrypted("fresh");
  // 64 entries: a filler, the listed destination, 62 more fillers, each
  // filler's passphrase in the keyring.
  const std::string prefix = "filler-" + fresh.substr(0, 8) + "-";
  Json entries = Json::array();
  std::vector<std::string> fillers;
  for (int i = 0; i < 63; ++i) {
    // The prefix contains part of a newly made destination id, so entries that an earlier run left
    // in the same keyring are not mistaken for these.
    fillers.push_back(prefix + std::to_string(i));
    keyring_store(fillers.back(), "a filler passphrase");
    entries.push_back({{"destination_id", fillers.back()}, {"backend", backend()}});
    // Second in the list, so that both rules show: it has to move to reach the end, and it is not
    // the entry at the front that is evicted later. 63 fillers and this one make 64.
    if (i == 0) entries.push_back({{"destination_id", listed}, {"backend", backend()}});
  }
  place.write_witness(entries);
  auto app = place.app_on_bus();
  // Unlocking a listed destination keeps the list at 64 entries. It moves from second place to
  // last, and the first filler keeps its place and its passphrase.
  app.ok("unlock_backup_destination", unlock(kRight, "listed"));
  std::string expected;
  for (const auto& filler : fillers) expected += filler + ":" + backend() + "\n";
  EXPECT_EQ(place.witness(), expected + listed + ":" + backend() + "\n");
  EXPECT_EQ(lookup(fillers[0]), "a filler passphrase");

  // The 65th entry. The first filler has to leave the witness and the keyring together; a
  // passphrase left behind without its entry would not be found by a later forget.
  app.ok("unlock_backup_destination", unlock(kRight, "fresh"));
  EXPECT_EQ(app.finish(), 0);
  // Drops the first line, filler 0 with its newline, from the expected text.
  expected.erase(0, expected.find('\n') + 1);
  EXPECT_EQ(place.witness(),
            expected + listed + ":" + backend() + "\n" + fresh + ":" + backend() + "\n");
  EXPECT_EQ(lookup(fillers[0]), "");
  EXPECT_EQ(lookup(fillers[1]), "a filler passphrase");
  EXPECT_EQ(events_of(place.home(), {"backup_key_cache_evicted"}),
            (std::vector<std::string>{"backup_key_cache_evicted destination_id=" + fillers[0] +
                                      " reason=capped"}));
}

TEST_F(EncryptionUnlockKeyring, APlainDestinationIsNotEncrypted) {
  // No witness entry here, unlike the case with a missing backend, so the unlock goes on to the
  // folder and finds that it is not encrypted. The passphrase plays no part in the answer.
  place.plain("dest");
  auto app = place.app_on_bus();
  const std::string answer = app.text("unlock_backup_destination", unlock(kRight));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(answer,
            R"("err":{"step":"encryption_state_mismatch","message":"this destination is not )"
            R"(encrypted and the operation expected it to be encrypted","locked_reason":null})");
}

TEST_F(EncryptionUnlockKeyring, WithoutABusTheRightPassphraseIsNotRememberedAndAWrongOneIsLocked) {
  const std::string id = place.encrypted("dest");
  auto app = place.app_without_bus();
  const std::string right = app.text("unlock_backup_destination", unlock(kRight));
  // Same process, straight after a successful unlock, and that success does not help this one. The
  // answer is destination_locked instead of wrong_passphrase: with the store out of reach the user
  // is told about the saved passphrase that could not be read.
  const std::string wrong = app.text("unlock_backup_destination", unlock(kWrong));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(right, R"("ok":{"destination_id":")" + id +
                       R"(","source":"passphrase","remembered":false,)"
                       R"("not_remembered_because":"store_unavailable"})");
  EXPECT_EQ(wrong,
            R"("err":{"step":"destination_locked","message":"this destination is encrypted and )"
            R"(this computer's credential store could not be reached, so the saved passphrase )"
            R"(cannot be read","locked_reason":"store_unavailable"})");
  EXPECT_EQ(lookup(id), "");
}

// --- rotate -------------------------------------------------------------------

TEST_F(EncryptionRotateKeyring, APlainDestinationHasNoPassphraseToChange) {
  place.plain("dest");
  auto app = place.app_on_bus();
  const Json err = app.err("rotate_backup_passphrase", rotate(kRight, "new one!"));
  EXPECT_EQ(app.finish(), 0);
  // Json is ordered_json, which compares members in sequence, so this pins the order of the fields
  // as well as their values. Unlock answers encryption_state_mismatch for the same kind of folder,
  // while rotate has a step and message of its own.
  EXPECT_EQ(err, (Json{{"step", "no_backup"},
                       {"message",
                        "this destination is not encrypted, so it has no passphrase to "
                        "change"},
                       {"locked_reason", nullptr}}));
}

TEST_F(EncryptionRotateKeyring, AWrongCurrentOrAnEmptyNewPassphraseLeavesTheDeclaration) {
  const std::string id = place.encrypted("dest");
  const std::string before = place.declaration("dest");
  auto app = place.app_on_bus();
  const Json wrong = app.err("rotate_backup_passphrase", rotate(kWrong, "new one!"));
  // The current passphrase is right here, so the key is unwrapped before the empty new one is
  // refused. The caller gets the same step and message as for a wrong current passphrase; only the
  // log tells them apart, with reason=empty_passphrase.
  const Json empty = app.err("rotate_backup_passphrase", rotate(kRight, ""));
  EXPECT_EQ(app.finish(), 0);
  for (const Json& err : {wrong, empty}) {
    EXPECT_EQ(err["step"], "wrong_passphrase");
    EXPECT_EQ(err["message"], kWrongMessage);
  }
  // Equal bytes mean that no new salt or wrap was written, so the old passphrase still opens the
  // folder.
  EXPECT_EQ(place.declaration("dest"), before);
  EXPECT_EQ(lookup(id), "");
  EXPECT_EQ(events_of(place.home(), {"backup_key_unwrap_failed", "backup_key_unwrapped",
                                     "backup_key_rewrap_failed", "backup_key_rewrapped"}),
            (std::vector<std::string>{
                "backup_key_unwrap_failed destination_id=" + id +
                    " reason=wrong_passphrase consecutive_failures=1 source=supplied",
                "backup_key_unwrapped destination_id=" + id + " source=supplied",
                "backup_key_rewrap_failed destination_id=" + id +
                    " reason=empty_passphrase source=passphrase"}));
}

TEST_F(EncryptionRotateKeyring, TheNewPassphraseOpensTheSameKeyAndTheOldOneNoLonger) {
  const std::string id = place.encrypted("dest");
  constexpr std::string_view kNew = "a brand new passphrase";
  const std::string before = place.declaration("dest");
  auto app = place.app_on_bus();
  // No unlock comes first: the rotation takes the current passphrase from the request and itself
  // fills the keyring and the witness, both empty until now.
  const std::string rotated = app.text("rotate_backup_passphrase", rotate(kRight, kNew));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(rotated,
            R"("ok":{"destination_id":")" + id + R"(","source":"passphrase","remembered":true})");
  EXPECT_EQ(lookup(id), kNew);
  EXPECT_EQ(place.witness(), id + ":" + backend() + "\n");
  const std::string after = place.declaration("dest");
  const std::string key = testing::unwrap_outside(before, kRight);
  // Unwrapping with a passphrase that does not fit answers "", as the last check of this group
  // shows. Fixing the size first keeps the comparison of the two keys from holding for two empty
  // strings.
  EXPECT_EQ(key.size(), 65u);
  EXPECT_EQ(testing::unwrap_outside(after, kNew), key);
  EXPECT_EQ(testing::unwrap_outside(after, kRight), "");
  // The kit's quick costs are below this build's, which the new wrap uses.
  EXPECT_EQ(testing::declaration_differences(before, after),
            "kdf.m_cost_kib\nkdf.salt\nkdf.t_cost\nwrapped_dek\n");

  // With the remembered passphrase gone (and a process without its cache),
  // only the new one unlocks.
  ASSERT_EQ(testing::run_program(
                {"secret-tool", "clear", "service", std::string(kBackupServiceName), "user", id})
                .status,
            0);
  auto later = place.app_on_bus();
  EXPECT_EQ(later.err("unlock_backup_destination", unlock(kRight))["step"], "wrong_passphrase");
  // This unlock also puts kNew back into the keyring, where the step above had cleared it.
  EXPECT_EQ(later.ok("unlock_backup_destination", unlock(kNew))["remembered"], true);

  // The same passphrase again still wraps under a new salt.
  later.ok("rotate_backup_passphrase", rotate(kNew, kNew));
  EXPECT_EQ(later.finish(), 0);
  const std::string again = place.declaration("dest");
  // The costs are absent this time: both declarations were wrapped by this build with the same
  // costs. A changed salt alone gives a different wrapped key, while the key inside stays the
  // same.
  EXPECT_EQ(testing::declaration_differences(after, again), "kdf.salt\nwrapped_dek\n");
  EXPECT_EQ(testing::unwrap_outside(again, kNew), key);

  testing::SecretScan scan;
  scan.add(kRight);
  scan.add(kNew);
  scan.check_text("answers", rotated);
  scan.check_text("standard error", app.stderr_text() + later.stderr_text());
  scan.check_tree(place.home());
}

TEST_F(EncryptionRotateKeyring, WithoutABusTheRotationStandsUnremembered) {
  const std::string id = place.encrypted("dest");
  const std::string before = place.declaration("dest");
  auto app = place.app_without_bus();
  // The current passphrase comes with the request, so the rotation does not depend on the store.
  // What is lost is only the saving: remembered is false and the command still succeeds.
  const Json rotated = app.ok("rotate_backup_passphrase", rotate(kRight, "new one!"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(rotated,
            (Json{{"destination_id", id}, {"source", "passphrase"}, {"remembered", false}}));
  // The new passphrase must open the very key the old one opened; a new key would make what was
  // sealed under the old one unreadable.
  EXPECT_EQ(testing::unwrap_outside(place.declaration("dest"), "new one!"),
            testing::unwrap_outside(before, kRight));
  EXPECT_EQ(lookup(id), "");
}

// --- forget -------------------------------------------------------------------

Json forget_reply(std::uint32_t cleared, std::uint32_t failed, std::uint32_t credentials_cleared,
                  std::uint32_t credentials_failed, bool intact) {
  // "unqualified" is derived: true only if the set was intact and no deletion failed. So (3, 0, 2,
  // 0, true) gives true, while (0, 2, 0, 2, true) and (0, 0, 0, 0, false) both give false.
  return {{"cleared", cleared},
          {"failed", failed},
          {"credentials_cleared", credentials_cleared},
          {"credentials_failed", credentials_failed},
          {"set_intact", intact},
          {"unqualified", intact && failed == 0 && credentials_failed == 0}};
}

// A registry of one object store and one paired host, with the store's
// access key and the host's pairing secret in the keyring.
struct SavedEntries {
  // The process id keeps runs that share a keyring apart. Within one process each object has the
  // same two ids, and its constructor saves both entries again.
  std::string store_id = "store-" + std::to_string(::getpid());
  std::string host_id = "host-" + std::to_string(::getpid());

  explicit SavedEntries(const Place& place) {
    testing::write_destination_registry(
        place.home(),
        Json::array({testing::registry_store_row(store_id, "s3.example"),
                     testing::registry_host_row(host_id, "10.0.0.5:9443", std::string(64, 'a'))}));
    // Saved through the program's own store class, so the entries carry the names the program
    // looks for. The two lookups below spell those names out and must follow if they change.
    NativeCredentialStore credentials(std::string(kBackupServiceName), secret_service_store());
    auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret key"));
    EXPECT_TRUE(credential.has_value());
    EXPECT_TRUE(credentials.set_object_store_credential(store_id, *credential).has_value());
    // The first byte is 7 and the other 31 are zero. The cases only ask whether the entry is still
    // there.
    const std::uint8_t secret[32] = {7};
    EXPECT_TRUE(credentials.set_host_secret(host_id, secret).has_value());
  }
  std::string access_key() const { return lookup("objectstore-credential:" + store_id); }
  std::string pairing() const { return lookup("hostpeer-credential:" + host_id); }
};

TEST_F(EncryptionForgetKeyring, EveryWitnessedPassphraseAndAccessKeyGoesAndAHostsPairingStays) {
  const SavedEntries saved(place);
  std::vector<std::string> ids;
  auto app = place.app_on_bus();
  for (std::string_view name : {"one", "two", "three"}) {
    ids.push_back(place.encrypted(name));
    app.ok("unlock_backup_destination", unlock(kRight, name));
  }
  // Marks the end of the events from the three unlocks, so that the comparison below starts with
  // the first forget.
  const std::size_t before = testing::audit_events(place.home(), kLifecycle).size();
  const Json first = app.ok("forget_all_backup_keys");
  const Json second = app.ok("forget_all_backup_keys");
  // Nothing opens the destinations by itself any more.
  testing::open_root(app, place.folder("Trip.quillmark"));
  // The passphrases typed earlier in this same process must not help either: the backup is refused
  // with no_entry although the process that unlocked the folder is still running.
  const std::string backup =
      app.text("back_up_now", testing::req({{"destination", place.dest("one")}}));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(backup, kLockedNoEntry);
  EXPECT_EQ(first, forget_reply(3, 0, 2, 0, true));
  // The second run finds no passphrase but again counts 2 credentials. That number follows the two
  // registry rows, which stay, so an access key that is already gone counts as cleared, and so
  // does the host whose pairing is kept.
  EXPECT_EQ(second, forget_reply(0, 0, 2, 0, true));
  EXPECT_EQ(place.witness(), "");
  for (const auto& id : ids) EXPECT_EQ(lookup(id), "") << id;
  EXPECT_EQ(saved.access_key(), "");
  EXPECT_NE(saved.pairing(), "");
  const std::string forgotten =
      "backup_keys_forgotten cleared=3 failed=0 credentials_cleared=2 credentials_failed=0 "
      "set_intact=true unqualified=true";
  std::vector<std::string> forgetting =
      testing::audit_events_from(place.home(), kLifecycle, before);
  // Removes what opening the root and the refused backup may have logged. The prefix has no
  // trailing space on purpose, so it covers both the "backup_key_" and the "backup_keys_" events.
  std::erase_if(forgetting,
                [](const std::string& event) { return !event.starts_with("backup_key"); });
  // The intent comes before the first deletion and the totals after the last, so a run that is cut
  // short still leaves a trace. Evictions follow the order of the witness, which is the order of
  // the unlocks.
  EXPECT_EQ(forgetting,
            (std::vector<std::string>{
                "backup_keys_forget_intent destinations=3",
                "backup_key_cache_evicted destination_id=" + ids[0] + " reason=requested",
                "backup_key_cache_evicted destination_id=" + ids[1] + " reason=requested",
                "backup_key_cache_evicted destination_id=" + ids[2] + " reason=requested",
                forgotten, "backup_keys_forget_intent destinations=0",
                "backup_keys_forgotten cleared=0 failed=0 credentials_cleared=2 "
                "credentials_failed=0 set_intact=true unqualified=true"}));
}

TEST_F(EncryptionForgetKeyring, TheWitnessDecidesWhetherTheSetIsIntact) {
  struct Case {
    std::string_view name;
    std::string_view witness;  // the file's text; "" for none
    Json reply;
    bool kept;  // a file that cannot be read stays as it is
  };
  // The table holds a string_view into this string, so it must outlive `cases`.
  const std::string unbacked =
      R"({"schema_version":1,"payload":{"destinations":[{"destination_id":"d-1","backend":null}]}})";
  // No file at all counts as intact. An entry without a backend is cleared and counted, yet the
  // set is not intact, as the entry does not say where a passphrase was kept. The two unreadable
  // files clear nothing and answer false.
  const Case cases[] = {
      {"nothing recorded", "", forget_reply(0, 0, 0, 0, true), false},
      {"an entry without a backend", unbacked, forget_reply(1, 0, 0, 0, false), false},
      {"garbage", "not a witness {", forget_reply(0, 0, 0, 0, false), true},
      {"a newer version", R"({"schema_version":9,"payload":{"destinations":[]}})",
       forget_reply(0, 0, 0, 0, false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place own;  // a home of each case's own
    if (!c.witness.empty()) {
      fs::create_directories(own.witness_file().parent_path());
      std::ofstream(own.witness_file()) << c.witness;
    }
    auto app = own.app_on_bus();
    const Json reply = app.ok("forget_all_backup_keys");
    EXPECT_EQ(app.finish(), 0);
    EXPECT_EQ(reply, c.reply);
    if (c.kept) {
      // A witness that cannot be read may name passphrases still saved.
      EXPECT_EQ(testing::read_text(own.witness_file()), c.witness);
    } else {
      // For "nothing recorded" there was no file before, so forgetting writes an empty witness
      // itself; the next check shows that it has the current schema version.
      EXPECT_EQ(own.witness(), "");
      EXPECT_EQ(Json::parse(testing::read_text(own.witness_file()))["schema_version"], 1);
    }
  }
}

// An unreadable witness that listed a saved passphrase: the passphrase and
// the file stay, and the reply says the set was not intact.
TEST_F(EncryptionForgetKeyring, AnUnreadableWitnessIsLeftAsItIs) {
  const std::string id = place.encrypted("dest");
  {
    auto app = place.app_on_bus();
    app.ok("unlock_backup_destination", unlock(kRight));
    EXPECT_EQ(app.finish(), 0);
  }
  Json file = Json::parse(testing::read_text(place.witness_file()));
  file["schema_version"] = 2;  // a newer build's
  // Only the version number differs from what the program wrote, so the version alone must be
  // enough to leave the list unused.
  testing::write_text(place.witness_file(), file.dump());
  auto app = place.app_on_bus();
  // Nothing is counted as failed either: zero deletions were tried. set_intact is then the only
  // field that tells the caller that a passphrase may remain.
  EXPECT_EQ(app.ok("forget_all_backup_keys"), forget_reply(0, 0, 0, 0, false));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(testing::read_text(place.witness_file()), file.dump());
  EXPECT_EQ(lookup(id), kRight);
}

// The witness entry is written before the passphrase is saved: an unlock
// whose witness cannot be written saves nothing, so that forgetting every
// key, once the witness is back, answers true and means it.
TEST_F(EncryptionForgetKeyring, AnUnlockWhoseWitnessIsNotWrittenSavesNothing) {
  const std::string id = place.encrypted("dest");
  // A directory with something in it stands where the file belongs: it cannot be opened for
  // writing, replaced by renaming a file over it, or removed like an empty one.
  fs::create_directories(place.witness_file() / "in-the-way");
  {
    auto app = place.app_on_bus();
    // The unlock itself succeeds, since the passphrase opened the key. The missing witness only
    // costs the saving, reported as remembered=false.
    const Json unlocked = app.ok("unlock_backup_destination", unlock(kRight));
    EXPECT_EQ(unlocked["remembered"], false) << unlocked.dump();
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_EQ(lookup(id), "");
  fs::remove_all(place.witness_file());
  auto app = place.app_on_bus();
  EXPECT_EQ(app.ok("forget_all_backup_keys"), forget_reply(0, 0, 0, 0, true));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(lookup(id), "");
}

TEST_F(EncryptionForgetKeyring, AnUnreadableRegistryLeavesEveryAccessKey) {
  const SavedEntries saved(place);
  // Replaces the registry that SavedEntries has just written, so the access key is in the keyring
  // but no readable row names it.
  std::ofstream(place.app() / "quillmark" / "backup-destinations.json") << "{ not a registry";
  auto app = place.app_on_bus();
  const Json reply = app.ok("forget_all_backup_keys");
  EXPECT_EQ(app.finish(), 0);
  // There is no witness here, which on its own would answer intact. The false therefore comes from
  // the registry: an unreadable one also means that entries may have been missed.
  EXPECT_EQ(reply, forget_reply(0, 0, 0, 0, false));
  EXPECT_NE(saved.access_key(), "");
}

TEST_F(EncryptionForgetKeyring, WithoutABusEveryDeletionFailsAndTheEntriesStay) {
  const SavedEntries saved(place);
  std::vector<std::string> ids;
  {
    // The first program runs on the bus so that both passphrases are really saved; it has ended
    // before the second one starts without a bus.
    auto app = place.app_on_bus();
    for (std::string_view name : {"one", "two"}) {
      ids.push_back(place.encrypted(name));
      app.ok("unlock_backup_destination", unlock(kRight, name));
    }
    EXPECT_EQ(app.finish(), 0);
  }
  const std::string witnessed = place.witness();
  auto app = place.app_without_bus();
  const Json reply = app.ok("forget_all_backup_keys");
  EXPECT_EQ(app.finish(), 0);
  // Two passphrases and two registry rows fail. The set is still intact, since both lists could be
  // read; it is the failures that make "unqualified" false.
  EXPECT_EQ(reply, forget_reply(0, 2, 0, 2, true));
  // Entries whose deletion failed stay listed, so that a later forget with the store in reach can
  // still find them.
  EXPECT_EQ(place.witness(), witnessed);
  for (const auto& id : ids) EXPECT_EQ(lookup(id), kRight) << id;
  EXPECT_NE(saved.access_key(), "");
}

// --- a paired host -------------------------------------------------------------

TEST(EncryptionHostKeyring, AnEncryptedHostIsUnlockedRotatedAndForgottenAndItsPairingStays) {
  // Declared first and so destroyed last: the host is still there while the program and the place
  // are torn down.
  testing::OwnHost own;
  Place place;
  const std::string entry = "host-" + std::to_string(::getpid());
  testing::write_destination_registry(
      place.home(),
      Json::array({testing::registry_host_row(entry, own.host().address(), own.host().pin_hex())}));
  NativeCredentialStore credentials(std::string(kBackupServiceName), secret_service_store());
  // The program reaches the host by its registry entry and needs the pairing secret saved under
  // the same id. Without it no command below could get as far as the encryption.
  ASSERT_TRUE(
      credentials.set_host_secret(entry, own.host().details().shared_secret().bytes()).has_value());
  ASSERT_TRUE(encryption::establish_encryption(
                  testing::paired_transport(own.host()), testing::test_passphrase(),
                  SecretBytes(key_material::random_bytes(32)), testing::kQuickCosts)
                  .has_value());

  // Names the registry entry instead of a path, so address and pin come from the registry row and
  // the secret from the keyring.
  const Json dest = {{"kind", "registered"}, {"entry_id", entry}};
  auto app = place.app_on_bus();
  EXPECT_EQ(app.err("unlock_backup_destination",
                    testing::req({{"destination", dest}, {"passphrase", kWrong}}))["step"],
            "wrong_passphrase");
  const Json unlocked = app.ok("unlock_backup_destination",
                               testing::req({{"destination", dest}, {"passphrase", kRight}}));
  // Here the test has no folder to take the id from, so it uses the one in the answer. It differs
  // from `entry`: the passphrase is saved under the destination id, the pairing under the entry
  // id.
  const std::string id = unlocked.value("destination_id", "");
  EXPECT_EQ(unlocked["remembered"], true);
  EXPECT_EQ(lookup(id), kRight);
  // kWrong becomes the new passphrase, so from here on it is the one that opens the host and the
  // one the keyring must hold.
  const Json rotated = app.ok(
      "rotate_backup_passphrase",
      testing::req(
          {{"destination", dest}, {"current_passphrase", kRight}, {"new_passphrase", kWrong}}));
  EXPECT_EQ(rotated,
            (Json{{"destination_id", id}, {"source", "passphrase"}, {"remembered", true}}));
  EXPECT_EQ(lookup(id), kWrong);
  // One passphrase and one registry row. The row is the host's, so it counts as a cleared
  // credential although its pairing stays.
  EXPECT_EQ(app.ok("forget_all_backup_keys"), forget_reply(1, 0, 1, 0, true));
  testing::open_root(app, place.folder("Trip.quillmark"));
  // The answer is about the missing key and not about the connection, so the host can still be
  // reached with the pairing that was kept.
  EXPECT_EQ(app.text("back_up_now", testing::req({{"destination", dest}})), kLockedNoEntry);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(lookup(id), "");
  EXPECT_NE(lookup("hostpeer-credential:" + entry), "");
}

}  // namespace qm::desktop::encryption_keyring_test
