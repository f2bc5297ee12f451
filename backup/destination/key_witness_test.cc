/*
 * Drives the key witness, the JSON file listing which destinations have a remembered passphrase,
 * against a real file in a temporary folder and in-memory secret stores. Cases plant file text or
 * entries, then call load, check_destination, record_key_holder or forget_all, and compare the
 * returned outcome, the file's content, the store calls and the audit events. The contract they
 * pin is that a secret reaches the store only once its entry is in the file, and that an entry
 * leaves the file only when its secret could be deleted. The forget_all cases extend the fixture
 * with a destination registry, which names the credentials to remove.
 */
#include "backup/destination/key_witness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/destination/destination_registry.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/process/python_json.h"
#include "testing/test_support.h"

namespace qm::destination::key_witness_test {

namespace fs = std::filesystem;
using key_witness::LoadState;
using key_witness::StoredEntry;
using testing::MemorySecretStore;
using Status = KeyHolderOutcome::Status;
using Condition = ForgetAllOutcome::WitnessCondition;

// The audit events written while `log` listened, as "LEVEL op fields".
std::vector<std::string> events(const testing::LogCapture& log) {
  return testing::leveled_events(log, "quillmark.bundle_lifecycle");
}

// An application data folder, the witness file in it, and the passphrase
// and credential stores over in-memory stores that record their calls.
class KeyWitnessTest : public ::testing::Test {
 protected:
  // Load and store receive only app(), so this path has to match the one they derive from it; the
  // cases plant, replace and remove what stands here.
  fs::path file() const { return dir_ / "quillmark" / "backup-key-witness.json"; }
  void plant(std::string_view text) {
    // A fresh temporary folder has no quillmark folder yet, and an existing one is left alone, so
    // a case may plant several times.
    fs::create_directories(file().parent_path());
    testing::write_text(file(), text);
  }
  // Looks straight into the in-memory map instead of going through keys_, so the check is neither
  // answered from a cache nor added to the recorded calls.
  std::string stored(std::string_view user) const {
    const auto it = secrets_->entries.find(MemorySecretStore::key(kBackupServiceName, user));
    return it == secrets_->entries.end() ? "(none)" : it->second;
  }
  // Loads the witness anew for each call, so only the file and keys_ carry state from one record
  // to the next. The secret follows from the id: record("a") offers "pass-a".
  KeyHolderOutcome record(std::string_view id) {
    KeyWitness witness = key_witness::load(app());
    return key_witness::record_key_holder(app(), witness, keys_, id,
                                          SecretBytes::from_text("pass-" + std::string(id)));
  }
  // Keeps the file's order and any duplicates. The eviction cases rely on that order: the front is
  // the oldest entry, the back the newest.
  std::vector<std::string> ids_in_file() {
    std::vector<std::string> ids;
    for (const auto& entry : key_witness::load(app()).entries) ids.push_back(entry.destination_id);
    return ids;
  }
  const fs::path& app() const { return dir_.path(); }

  testing::TempDir dir_;
  // Declared before keys_, which copies this pointer when it is constructed; the test keeps its
  // own share to seed entries, inject failures and read the calls.
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  // Kept apart from secrets_ so that forget_all's credential removals can be counted without its
  // key removals.
  std::shared_ptr<MemorySecretStore> credential_secrets_ = std::make_shared<MemorySecretStore>();
  NativeKeyStore keys_{std::string(kBackupServiceName), secrets_};
  NativeCredentialStore credentials_{"quillmark-credentials", credential_secrets_};
};

TEST_F(KeyWitnessTest, LoadGivesEachStateWithItsOneEvent) {
  struct Case {
    const char* name;
    std::string text;
    LoadState state;
    std::size_t entries;
  };
  // An empty file counts as absent, but a single space is already malformed. The value 4294967296
  // is 2^32, which would wrap to 0 in 32 bits. A newer version gives future_schema only while the
  // payload keeps the known shape: "destinations":[] does, "destinations":7 is malformed. The last
  // row shows what is tolerated: payload ahead of version, the unknown key "x", a null or missing
  // backend, a trailing space, and "a" listed twice, which still counts as two of the three
  // entries.
  const std::vector<Case> cases = {
      {"empty file", "", LoadState::absent, 0},
      {"one space", " ", LoadState::malformed, 0},
      {"byte-order mark", "\xEF\xBB\xBF{\"schema_version\":1,\"payload\":{}}", LoadState::malformed,
       0},
      {"version 0", R"({"schema_version":0,"payload":{}})", LoadState::malformed, 0},
      {"version -1", R"({"schema_version":-1,"payload":{}})", LoadState::malformed, 0},
      {"version 1.5", R"({"schema_version":1.5,"payload":{}})", LoadState::malformed, 0},
      {"version 2^32", R"({"schema_version":4294967296,"payload":{}})", LoadState::malformed, 0},
      {"version twice", R"({"schema_version":1,"schema_version":1,"payload":{}})",
       LoadState::malformed, 0},
      {"id twice",
       R"({"schema_version":1,"payload":{"destinations":[{"destination_id":"a","destination_id":"b"}]}})",
       LoadState::malformed, 0},
      {"no payload", R"({"schema_version":1})", LoadState::malformed, 0},
      {"trailing text", R"({"schema_version":1,"payload":{}} x)", LoadState::malformed, 0},
      {"newer, other shape", R"({"schema_version":2,"payload":{"destinations":7}})",
       LoadState::malformed, 0},
      {"newer", R"({"schema_version":2,"payload":{"destinations":[]}})", LoadState::future_schema,
       0},
      {"empty payload", R"({"schema_version":1,"payload":{}})", LoadState::loaded, 0},
      {"entries, any order, unknown keys",
       R"({"payload":{"x":1,"destinations":[{"backend":"b","destination_id":"a"},)"
       R"({"destination_id":"c"},{"destination_id":"a","backend":null}]},"schema_version":1} )",
       LoadState::loaded, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.text);
    // Created inside the loop so that it holds this case's events alone.
    testing::LogCapture log;
    const KeyWitness witness = key_witness::load(app());
    EXPECT_EQ(witness.load_state, c.state);
    EXPECT_EQ(witness.entries.size(), c.entries);
    // Stays empty for absent and loaded, so an event logged for either of them fails the
    // comparison too.
    std::vector<std::string> expected;
    if (c.state == LoadState::malformed)
      expected = {"INFO backup_key_witness_unreadable reason=malformed"};
    if (c.state == LoadState::future_schema) {
      expected = {"INFO backup_key_witness_unreadable reason=future_schema"};
    }
    EXPECT_EQ(events(log), expected);
  }
}

// Separates a file that is not there, which is silent, from something at its path that cannot be
// read as a file, which is reported as io.
TEST_F(KeyWitnessTest, LoadOfNoFileAndOfWhatCannotBeRead) {
  testing::LogCapture log;
  EXPECT_EQ(key_witness::load(app()).load_state, LoadState::absent);
  EXPECT_TRUE(events(log).empty());

  // A folder, a FIFO (answered at once) and a file over 16 MiB are all `io`.
  fs::create_directories(file());
  EXPECT_EQ(key_witness::load(app()).load_state, LoadState::io);
  EXPECT_EQ(events(log), std::vector<std::string>{"INFO backup_key_witness_unreadable reason=io"});
  fs::remove(file());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a load that waited would hang the test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(key_witness::load(app()).load_state, LoadState::io);
  fs::remove(file());
  plant(R"({"schema_version":1,"payload":{}})");
  // 16 << 20 is 16,777,216 bytes, and this makes the file one byte longer. The planted JSON is
  // valid and gets padded with zero bytes; the expected answer is io for the size, not malformed
  // for the padding.
  fs::resize_file(file(), (std::size_t{16} << 20) + 1);
  EXPECT_EQ(key_witness::load(app()).load_state, LoadState::io);
  // An empty application folder is an io failure, not an absent file.
  EXPECT_EQ(key_witness::load(fs::path()).load_state, LoadState::io);
}

// With "a" listed twice, holder_of answers "one", the backend of the earlier entry, while
// remove_destination drops both entries and leaves "b" and "c" in their order. An entry without a
// backend is told apart from an id that is not listed.
TEST_F(KeyWitnessTest, HolderOfAndRemoveDestinationUseEveryEntryOfTheId) {
  KeyWitness witness{{{"a", "one"}, {"b", std::nullopt}, {"a", "two"}, {"c", "three"}},
                     LoadState::loaded};
  EXPECT_EQ(witness.holder_of("a").kind, KeyHolder::Kind::recorded);
  EXPECT_EQ(witness.holder_of("a").backend, "one");
  EXPECT_EQ(witness.holder_of("b").kind, KeyHolder::Kind::without_backend);
  EXPECT_EQ(witness.holder_of("z").kind, KeyHolder::Kind::not_recorded);
  witness.remove_destination("a");
  EXPECT_EQ(witness.entries, (std::vector<StoredEntry>{{"b", std::nullopt}, {"c", "three"}}));
}

TEST_F(KeyWitnessTest, CheckDestinationConsultsTheWitnessUnderAutoOnly) {
  // The secret is present for every case, so a result other than "found" comes from the policy or
  // the witness and not from an empty store.
  secrets_->entries[MemorySecretStore::key(kBackupServiceName, "dest")] = "pass";
  const std::string native(kNativeCredentialBackendId);
  struct Case {
    const char* name;
    PassphraseStorePolicy policy;
    std::vector<StoredEntry> entries;
    std::string outcome;  // "found", "absent", "disabled", or the error's display
    std::vector<std::string> events;
  };
  // The same entries give different answers by policy. A missing backend is refused under
  // automatic, yet accepted when the policy pins the native backend, and a foreign backend is
  // refused under automatic but ignored when the store is disabled.
  const std::vector<Case> cases = {
      {"auto, not recorded", PassphraseStorePolicy::automatic(), {}, "found", {}},
      {"auto, recorded here", PassphraseStorePolicy::automatic(), {{"dest", native}}, "found", {}},
      {"auto, recorded elsewhere",
       PassphraseStorePolicy::automatic(),
       {{"dest", "other-store"}},
       "changed",
       {"WARN backup_key_store_changed expected=other-store answering=windows-native-credential"}},
      {"auto, no backend",
       PassphraseStorePolicy::automatic(),
       {{"dest", std::nullopt}},
       "the backup key witness for destination 'dest' is damaged: the destination is recorded but "
       "no backend witness is; refusing rather than skipping the passphrase-store substitution "
       "check",
       {"WARN backup_key_witness_damaged destination_id=dest reason=witness_missing"}},
      {"pinned here, no backend",
       PassphraseStorePolicy::pinned(native),
       {{"dest", std::nullopt}},
       "found",
       {}},
      {"disabled, recorded elsewhere",
       PassphraseStorePolicy::disabled(),
       {{"dest", "other-store"}},
       "disabled",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyWitness witness{c.entries, LoadState::loaded};
    secrets_->calls.clear();
    // keys_ is shared by the cases; without this, a passphrase found in one case could be answered
    // from its cache in the next.
    keys_.forget_cached();
    testing::LogCapture log;
    const auto looked = key_witness::check_destination(c.policy, keys_, "dest", witness);
    std::string outcome;
    if (!looked) {
      outcome = looked.error().display();
      // Shortens the substitution error to one word, while the damaged-witness message, which does
      // not contain "changed", is compared in full.
      if (outcome.find("changed") != std::string::npos) outcome = "changed";
    } else if (std::holds_alternative<KeyLookup::Found>(looked->value)) {
      outcome = "found";
    } else if (std::holds_alternative<KeyLookup::Disabled>(looked->value)) {
      outcome = "disabled";
    } else {
      // No case expects this value, so any other kind of lookup result fails the comparison below.
      outcome = "other";
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(events(log), c.events);
    // Refusals come before any store call.
    if (c.outcome != "found") {
      // The disabled case is held to this as well: it must answer without touching the store.
      EXPECT_TRUE(secrets_->calls.empty());
    }
  }
}

TEST_F(KeyWitnessTest, RecordWritesTheWitnessBeforeThePutAndEqualsPython) {
  // The older entry has no backend. Recording another destination must keep it, in first place,
  // and write the gap out as null.
  plant(R"({"schema_version":1,"payload":{"destinations":[{"destination_id":"old"}]}})");
  testing::LogCapture log;
  const auto out = record("dést");
  EXPECT_EQ(out.status, Status::stored);
  // One write and nothing else: with two entries the list is far below its cap, so no eviction is
  // attempted.
  EXPECT_EQ(secrets_->calls, std::vector<std::string>{"write dést"});
  EXPECT_EQ(stored("dést"), "pass-dést");
  const std::string text = testing::read_text(file());
  // Pins the exact bytes: two-space indentation, "é" as itself and not as an escape, and no
  // newline at the end.
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 1,\n  \"payload\": {\n    \"destinations\": [\n      {\n"
            "        \"destination_id\": \"old\",\n        \"backend\": null\n      },\n      {\n"
            "        \"destination_id\": \"dést\",\n        \"backend\": "
            "\"windows-native-credential\"\n      }\n    ]\n  }\n}");
  // Python formats both texts again and must return them unchanged; the second text covers an
  // empty list.
  EXPECT_EQ(testing::python_pretty_json(std::vector<std::string>{text, key_witness::to_text({})}),
            (std::vector<std::string>{text, key_witness::to_text({})}));
  // record() starts each secret with "pass-", so finding no such prefix shows that the passphrase
  // did not get into the file.
  EXPECT_EQ(text.find("pass-"), std::string::npos);
  EXPECT_EQ(
      events(log),
      std::vector<std::string>{
          "INFO backup_key_cache_stored destination_id=dést backend=windows-native-credential"});
}

TEST_F(KeyWitnessTest, ASixtyFifthDestinationEvictsTheOldestAndReRecordingMovesAnEntry) {
  std::vector<StoredEntry> full;
  for (int i = 0; i < 64; ++i)
    full.push_back({"d" + std::to_string(i), "windows-native-credential"});
  // Fills the list to its cap of 64 directly, without going through record, so nothing is put in
  // the secret store for these ids.
  ASSERT_TRUE(key_witness::store(app(), full).has_value());

  // Re-recording a listed destination evicts nothing and makes it newest.
  auto again = record("d0");
  EXPECT_EQ(again.evicted_destination_id, std::nullopt);
  auto ids = ids_in_file();
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), "d1");
  EXPECT_EQ(ids.back(), "d0");

  testing::LogCapture log;
  // Drops the calls made for "d0", so the list compared below belongs to the eviction alone.
  secrets_->calls.clear();
  const auto out = record("new");
  EXPECT_EQ(out.status, Status::stored);
  EXPECT_EQ(out.evicted_destination_id, "d1");
  EXPECT_FALSE(out.eviction_refused);
  // The oldest secret is removed before the new one is written. "d0" moved to the back earlier, so
  // "d1" is the oldest; taking it out and adding "new" leaves 64 entries from "d2" to "new".
  EXPECT_EQ(secrets_->calls, (std::vector<std::string>{"remove d1", "write new"}));
  ids = ids_in_file();
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), "d2");
  EXPECT_EQ(ids.back(), "new");
  EXPECT_EQ(events(log).front(), "INFO backup_key_cache_evicted destination_id=d1 reason=capped");
}

// An entry whose secret could not be deleted has to stay listed, or nothing would record that the
// secret is still in the store. The cap gives way instead: 64 entries plus "x" make 65.
TEST_F(KeyWitnessTest, ARefusedEvictionGrowsTheListAndIsTriedAgain) {
  std::vector<StoredEntry> full;
  for (int i = 0; i < 64; ++i)
    full.push_back({"d" + std::to_string(i), "windows-native-credential"});
  ASSERT_TRUE(key_witness::store(app(), full).has_value());
  secrets_->failing_users["d0"] = KeyStoreFailureKind::BackendLocked;

  const auto refused = record("x");
  EXPECT_TRUE(refused.eviction_refused);
  EXPECT_EQ(refused.status, Status::stored);
  EXPECT_EQ(ids_in_file().size(), 65u);

  secrets_->failing_users.clear();
  secrets_->calls.clear();
  const auto retried = record("y");
  EXPECT_EQ(retried.evicted_destination_id, "d0");
  EXPECT_EQ(secrets_->calls, (std::vector<std::string>{"remove d0", "write y"}));
  // Each record evicts at most one entry here: 65 less "d0" plus "y" is 65 again, so the list does
  // not shrink back to 64.
  EXPECT_EQ(ids_in_file().size(), 65u);
}

TEST_F(KeyWitnessTest, AnUnwrittenWitnessKeepsTheSecretFromTheStore) {
  // A plain file under the folder's name makes creating the folder fail, and with it the witness
  // write.
  testing::write_text(dir_ / "quillmark", "a file where the folder belongs");
  KeyWitness witness = key_witness::load(app());
  const auto out =
      key_witness::record_key_holder(app(), witness, keys_, "dest", SecretBytes::from_text("pass"));
  EXPECT_EQ(out.status, Status::witness_not_written);
  // The caller's witness must not gain the entry either, or memory would claim a holder that the
  // file does not list.
  EXPECT_TRUE(witness.entries.empty());
  EXPECT_EQ(secrets_->writes, 0);

  KeyWitness none;
  EXPECT_EQ(key_witness::record_key_holder(fs::path(), none, keys_, "dest",
                                           SecretBytes::from_text("pass"))
                .status,
            Status::witness_not_written);
  EXPECT_EQ(secrets_->writes, 0);
  const auto written = key_witness::store(fs::path(), {});
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().display().find("create_dir"), std::string::npos);
}

TEST_F(KeyWitnessTest, ARefusedPutKeepsTheEntry) {
  // The failure hits the put, after the witness has been written. The entry stays, so the file may
  // name a destination whose secret the store did not accept.
  secrets_->failing_users["dest"] = KeyStoreFailureKind::BackendRefused;
  const auto out = record("dest");
  EXPECT_EQ(out.status, Status::store_refused);
  EXPECT_EQ(out.store_answer, KeyStoreFailureKind::BackendRefused);
  EXPECT_EQ(ids_in_file(), std::vector<std::string>{"dest"});
}

// Each thread loads its own witness first. If both saw an empty list and simply saved their copy,
// the later save would hold only its own id, so the recording has to merge with what the file
// holds by then.
TEST_F(KeyWitnessTest, TwoThreadsRecordingAtOnceKeepBothEntries) {
  for (int round = 0; round < 40; ++round) {
    // Starts each round without a file; in the first round there is none, and remove then just
    // returns false.
    fs::remove(file());
    std::thread a([&] { record("a"); });
    std::thread b([&] { record("b"); });
    a.join();
    b.join();
    auto ids = ids_in_file();
    // Either thread may finish first, so the order in the file is not fixed.
    std::ranges::sort(ids);
    ASSERT_EQ(ids, (std::vector<std::string>{"a", "b"})) << "round " << round;
  }
}

// ---- forget_all --------------------------------------------------------------

class ForgetAllTest : public KeyWitnessTest {
 protected:
  // Loads, adds and saves on each call, so destinations registered earlier in the case are kept.
  void register_store(std::string_view nickname) {
    auto registry = DestinationRegistry::load(app());
    ASSERT_TRUE(registry.has_value());
    ASSERT_TRUE(registry->add(nickname, ObjectStoreLocation{"bucket", "region", "host.example", {}})
                    .has_value());
    ASSERT_TRUE(DestinationRegistry::save(app(), *registry).has_value());
  }
  ForgetAllOutcome forget() {
    KeyWitness witness = key_witness::load(app());
    return key_witness::forget_all(app(), witness, keys_, credentials_);
  }
};

TEST_F(ForgetAllTest, ForgetsEveryKeyAndCredentialAndReportsTheCondition) {
  register_store("one");
  register_store("two");
  struct Case {
    const char* name;
    std::string witness;
    Condition condition;
    std::uint64_t keys;
    bool kept;  // an unreadable file is left as it is
  };
  // The intact row counts 2 keys although only "a" is seeded, so deleting a secret that is not
  // there counts as forgotten. An entry without a backend marks the witness malformed, yet its key
  // is still deleted. For a newer or malformed file no key is touched, while both registered
  // credentials are removed in every row.
  const std::vector<Case> cases = {
      {"intact",
       R"({"schema_version":1,"payload":{"destinations":[{"destination_id":"a","backend":"x"},)"
       R"({"destination_id":"b","backend":"x"}]}})",
       Condition::intact, 2, false},
      {"an entry without backend",
       R"({"schema_version":1,"payload":{"destinations":[{"destination_id":"a"}]}})",
       Condition::malformed, 1, false},
      {"newer", R"({"schema_version":2,"payload":{"destinations":[{"destination_id":"a"}]}})",
       Condition::future_schema, 0, true},
      {"malformed", R"({"schema_version":1,"payload":{"destinations":[{"destination_id":)",
       Condition::malformed, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.witness);
    // Seeded again for each case, since a forget that succeeded has deleted it.
    secrets_->entries[MemorySecretStore::key(kBackupServiceName, "a")] = "pass";
    credential_secrets_->removes = 0;
    testing::LogCapture log;
    const auto out = forget();
    EXPECT_EQ(out.witness_condition, c.condition);
    EXPECT_EQ(out.keys_forgotten, c.keys);
    EXPECT_EQ(out.credentials_forgotten, 2u);
    EXPECT_EQ(credential_secrets_->removes, 2);
    // A kept file must match the planted text byte for byte; otherwise it is rewritten as an empty
    // list.
    EXPECT_EQ(testing::read_text(file()), c.kept ? c.witness : key_witness::to_text({}));
    if (c.kept) {
      EXPECT_EQ(stored("a"), "pass");
    }
    if (c.keys > 0) {
      EXPECT_EQ(stored("a"), "(none)");
      EXPECT_EQ(events(log).front(),
                "INFO backup_key_cache_evicted destination_id=a reason=requested");
    }
  }
}

TEST_F(ForgetAllTest, AWitnessThatCannotBeReadIsLeftInPlace) {
  // The folder inside makes the path a non-empty directory, so the final check would notice if
  // forgetting had cleared it.
  fs::create_directories(file() / "inside");
  const auto out = forget();
  EXPECT_EQ(out.witness_condition, Condition::io);
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(ForgetAllTest, AnUnreadableRegistryTouchesNoCredential) {
  register_store("one");
  fs::remove(dir_ / "quillmark" / "backup-destinations.json");
  // A folder in place of the registry file makes it unreadable. No witness was planted, so the io
  // condition expected below stems from the registry.
  fs::create_directories(dir_ / "quillmark" / "backup-destinations.json");
  const auto out = forget();
  EXPECT_EQ(out.witness_condition, Condition::io);
  EXPECT_TRUE(credential_secrets_->calls.empty());
}

TEST_F(ForgetAllTest, ARefusedDeleteStaysListed) {
  plant(R"({"schema_version":1,"payload":{"destinations":[{"destination_id":"a","backend":"x"},)"
        R"({"destination_id":"b","backend":"x"}]}})");
  // Only "a" refuses. The pass must go on to "b", count that one key as forgotten, and leave "a"
  // in the file so that a later forget can try it again.
  secrets_->failing_users["a"] = KeyStoreFailureKind::BackendLocked;
  const auto out = forget();
  EXPECT_EQ(out.recorded_destinations, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.key_failures, (std::vector<std::pair<std::string, KeyStoreFailureKind>>{
                                  {"a", KeyStoreFailureKind::BackendLocked}}));
  EXPECT_EQ(out.keys_forgotten, 1u);
  EXPECT_EQ(ids_in_file(), std::vector<std::string>{"a"});
  // The condition describes how the witness file was read, not whether the deletions succeeded.
  EXPECT_EQ(out.witness_condition, Condition::intact);
}

}  // namespace qm::destination::key_witness_test
