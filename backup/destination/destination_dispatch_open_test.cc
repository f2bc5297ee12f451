/*
 * Exercises opening a folder destination, with and without its passphrase, against a real
 * temporary folder and an in-memory secret store. A test usually encrypts the folder, remembers a
 * passphrase under the id that gave, opens, and then looks at which state the access holds: Plain,
 * Locked or Sealed. The session reads passphrases through a store with a hook, so a test can
 * change the destination or the store in the middle of an open. The fixture's secret store
 * outlives each session and records its calls, which shows whether an open asked for a passphrase
 * at all. The last two tests need no folder: they check how a destination reference is read from
 * JSON and the order of the locked reasons' words.
 */
#include "backup/destination/destination_dispatch_open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/format/key_material.h"
#include "records/json_text.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/locked_cases.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_dispatch_open_test {

namespace fs = std::filesystem;
using testing::MemorySecretStore;
using Folder = DestinationAccess<FolderTransport>;

std::vector<std::string> events(const testing::LogCapture& log) {
  return testing::leveled_events(log, "quillmark.bundle_lifecycle");
}

// Matches by prefix, so a test names the level, the event and the leading fields it cares about,
// and fields after those do not matter.
bool has_event(const testing::LogCapture& log, std::string_view prefix) {
  for (const auto& event : events(log)) {
    if (event.starts_with(prefix)) return true;
  }
  return false;
}

// The passphrase store of the session over an in-memory store, with a hook
// each lookup runs first (to change the destination between two readings).
class HookedKeyStore final : public BackupKeyStore {
 public:
  // The service name must be the one `remembered` builds its key from, or that check would look
  // under another entry.
  explicit HookedKeyStore(std::shared_ptr<MemorySecretStore> store)
      : native_(std::string(kBackupServiceName), std::move(store)) {}
  std::string_view backend_id() const override { return native_.backend_id(); }
  std::expected<std::optional<SecretBytes>, KeyStoreFailure> get(std::string_view user) override {
    // An empty std::function throws when called, so a session without a hook must skip it. The
    // hook runs before the read, so the lookup that triggers it already sees what it changed.
    if (on_get) on_get();
    return native_.get(user);
  }
  KeyStoreResult<void> set(std::string_view user, std::span<const std::uint8_t> secret) override {
    return native_.set(user, secret);
  }
  KeyStoreResult<void> remove(std::string_view user) override { return native_.remove(user); }
  bool forget_cached() override { return native_.forget_cached(); }

  // Belongs to one store: make_session builds a new store whose hook is empty again. Set it after
  // `remember`, so that only lookups made by the open under test run it.
  std::function<void()> on_get;

 private:
  NativeKeyStore native_;
};

// A folder destination, an application data folder and a session whose
// passphrase store records every call.
class OpenFolder : public ::testing::Test {
 protected:
  // Replaces the session but keeps `secrets_`, so remembered entries carry over to the new session
  // while the policy and the hook start afresh. The credential store gets a memory store of its
  // own, which keeps its traffic out of `secrets_->calls`.
  void make_session(PassphraseStorePolicy policy = PassphraseStorePolicy::automatic()) {
    auto keys = std::make_unique<HookedKeyStore>(secrets_);
    // Taken before the move because the session owns the store from then on. The pointer is valid
    // until the next make_session or the end of the fixture.
    keys_ = keys.get();
    session_ = std::make_unique<BackupSession>(
        dir_ / "app", std::move(policy), std::move(keys),
        std::make_unique<NativeCredentialStore>("quillmark-credentials",
                                                std::make_shared<MemorySecretStore>()));
  }
  void SetUp() override { make_session(); }

  fs::path folder() const { return dir_ / "dest"; }
  DestinationRef ref() const { return DestinationPath{folder().string()}; }

  // Encrypts the folder under the kit's passphrase; answers its id.
  std::string encrypt() {
    auto transport = destination::open_folder_replica(folder().string());
    EXPECT_TRUE(transport.has_value());
    // Read before the transport is moved into establish_encryption, after which it can no longer
    // be asked.
    const std::string id = transport->destination_id();
    // The 32 bytes are random on every call, so no test can rely on fixed ciphertext.
    auto sealed = encryption::establish_encryption(
        std::move(*transport), testing::test_passphrase(),
        SecretBytes(key_material::random_bytes(32)), testing::kQuickCosts);
    EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().display());
    return id;
  }
  // Remembers `passphrase` for `id` as the unlock command does.
  void remember(const std::string& id, std::string_view passphrase) {
    destination::KeyWitness witness = destination::key_witness::load(dir_ / "app");
    // Writes through the session's own key store, so the witness and the stored entry agree on the
    // backend and the later open accepts both.
    destination::key_witness::record_key_holder(dir_ / "app", witness, *keys_, id,
                                                SecretBytes::from_text(passphrase));
    // Drops what remembering did to the store, so a test that reads the calls afterwards sees only
    // those of its open.
    secrets_->calls.clear();
  }
  // Looks straight into the memory store's entries instead of going through `keys_`, so asking
  // neither runs the hook nor goes through the session's store.
  bool remembered(const std::string& id) const {
    return secrets_->entries.contains(MemorySecretStore::key(kBackupServiceName, id));
  }
  SvcResult<OpenedDestination> open() {
    return open_destination(*session_, ref(), destination_operation::kBackup);
  }
  // std::get throws if the destination was opened as another kind, which fails the test.
  static Folder& folder_access(OpenedDestination& opened) { return std::get<Folder>(opened); }

  // Declared first and so destroyed last: the session and its stores are gone before the folder
  // they work in is.
  testing::TempDir dir_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  HookedKeyStore* keys_ = nullptr;
  std::unique_ptr<BackupSession> session_;
};

TEST_F(OpenFolder, WithoutDeclarationOpensPlainAskingNoStoreAndSayingNothing) {
  // A damaged witness would fail any lookup: it must not even be read.
  testing::write_text(dir_ / "app" / "quillmark" / "backup-key-witness.json", "{");
  testing::LogCapture log;
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto& access = folder_access(*opened);
  EXPECT_TRUE(std::holds_alternative<Folder::Plain>(access.state));
  EXPECT_FALSE(access.destination_id().empty());
  // With no declaration in the folder there is nothing to unlock, so an unencrypted backup must
  // not touch the secret store.
  EXPECT_TRUE(secrets_->calls.empty());
  EXPECT_EQ(events(log), std::vector<std::string>{});
}

// The folder is encrypted once and no passphrase is remembered. Each case then varies only the
// policy and the store's failure, and a locked destination must still come back as a successful
// open that carries the reason.
TEST_F(OpenFolder, EncryptedWithoutUsablePassphraseIsLockedWithItsReasonNotAnError) {
  const std::string id = encrypt();
  for (const auto& c : qm::testing::locked_cases()) {
    make_session(c.policy);
    // Assigned on every pass, so a failure set by one case does not leak into the next.
    secrets_->failure = c.failure;
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().display();
    auto* locked = std::get_if<Folder::Locked>(&folder_access(*opened).state);
    ASSERT_NE(locked, nullptr) << c.name;
    EXPECT_EQ(locked->reason, c.reason) << c.name;
    // The id must be readable while locked, since it is what a passphrase is remembered under.
    EXPECT_EQ(folder_access(*opened).destination_id(), id) << c.name;
  }
}

TEST_F(OpenFolder, TheRememberedPassphraseSealsAndObjectsGrowByTheEnvelope) {
  const std::string id = encrypt();
  // Must be the text behind testing::test_passphrase(), which `encrypt` used; any other text would
  // leave the destination locked, as in the next test.
  remember(id, "correct horse battery");
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto* sealed = std::get_if<Folder::Sealed>(&folder_access(*opened).state);
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(opened->destination_id(), id);
  // A passphrase that works stays remembered; only one that fails is evicted.
  EXPECT_TRUE(remembered(id));
  // Covers an empty body, a single byte and 1 MiB, to show that the growth does not depend on the
  // size.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    const auto key = *ObjectKey::parse("objects/n" + std::to_string(n));
    const std::vector<std::uint8_t> body = key_material::random_bytes(n);
    ASSERT_TRUE(sealed->transport.put(key, body).has_value()) << n;
    EXPECT_EQ(sealed->transport.get(key).value(), body) << n;
    // Reads the file on disk rather than through the transport, which would answer the decrypted
    // body. The overhead is constant: 0 bytes become 35, 1 becomes 36 and 1048576 become 1048611.
    EXPECT_EQ(fs::file_size(folder() / "objects" / ("n" + std::to_string(n))), n + 35) << n;
  }
}

TEST_F(OpenFolder, AStalePassphraseIsEvictedAuditedAndLeavesItLocked) {
  const std::string id = encrypt();
  remember(id, "no longer the passphrase");
  // Capturing starts after `remember`, so only events of the open are looked at.
  testing::LogCapture log;
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto* locked = std::get_if<Folder::Locked>(&folder_access(*opened).state);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->reason, DestinationLockedReason::evicted);
  // The locked state still holds a transport, so a caller can go on to unlock the same destination
  // without opening it again.
  EXPECT_EQ(locked->transport.destination_id(), id);
  EXPECT_FALSE(remembered(id));
  EXPECT_TRUE(
      has_event(log, "INFO backup_key_cache_evicted destination_id=" + id + " reason=stale"))
      << ::testing::PrintToString(events(log));
}

// The first lookup finds the passphrase and the second finds nothing, because the hook removes the
// entry just before it. The reason is still `evicted`, but this open did not evict a stale entry
// itself, so it must not log that it did, nor log a failed unwrap.
TEST_F(OpenFolder, APassphraseForgottenBetweenTheTwoLookupsLeavesItEvictedWithoutAnEvent) {
  const std::string id = encrypt();
  remember(id, "correct horse battery");
  int gets = 0;
  keys_->on_get = [&] {
    // Calls `remove`, not `get`, so the hook does not trigger itself. Comparing with exactly 2
    // leaves the first lookup and any later one alone.
    if (++gets == 2) keys_->remove(id);
  };
  testing::LogCapture log;
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto* locked = std::get_if<Folder::Locked>(&folder_access(*opened).state);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->reason, DestinationLockedReason::evicted);
  EXPECT_FALSE(has_event(log, "INFO backup_key_cache_evicted"));
  EXPECT_FALSE(has_event(log, "WARN backup_key_unwrap_failed"));
}

// The lookup happens only because the open has already seen a declaration, so the hook deletes the
// file between that reading and the next. The open must then fail instead of falling back to a
// plain destination, which would write unencrypted objects into it. fs::remove merely answers
// false for a missing file, so a repeated lookup does no harm.
TEST_F(OpenFolder, ADeclarationRemovedDuringTheLookupIsAStateMismatch) {
  const std::string id = encrypt();
  remember(id, "correct horse battery");
  keys_->on_get = [&] { fs::remove(folder() / ".quillmark-backup-encryption.json"); };
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(),
            "this destination is not encrypted and the operation expected it to be encrypted");
}

TEST_F(OpenFolder, TheWitnessIsCheckedBeforeAnyLookup) {
  const std::string id = encrypt();
  const fs::path witness = dir_ / "app" / "quillmark" / "backup-key-witness.json";
  // Nothing has been remembered in this test, so the witness folder may not exist yet.
  fs::create_directories(witness.parent_path());
  // `backend` is pasted in as raw JSON, so the caller supplies the quotes: null stays a JSON null,
  // while a name comes with its own.
  const auto plant = [&](std::string_view backend) {
    testing::write_text(witness, R"({"schema_version":1,"payload":{"destinations":[)"
                                 R"({"destination_id":")" +
                                     id + R"(","backend":)" + std::string(backend) + "}]}}");
  };
  plant("null");
  auto damaged = open();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().is<svc_error::BackupKeyWitnessDamaged>())
      << damaged.error().display();
  EXPECT_TRUE(secrets_->calls.empty());

  // Well formed this time, but naming a backend other than the session's. Asking the present store
  // would only report a missing entry, so the open must refuse before any lookup.
  plant(R"("another-store")");
  auto changed = open();
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().is<svc_error::BackupKeyStoreChanged>()) << changed.error().display();
  EXPECT_TRUE(secrets_->calls.empty());
}

TEST_F(OpenFolder, TheUnkeyedOpenNeverReadsTheDeclaration) {
  const std::string id = encrypt();
  // Still present but unreadable, so any attempt to parse it would fail the open.
  testing::write_text(folder() / ".quillmark-backup-encryption.json", "not json");
  auto unkeyed = open_destination_unkeyed(*session_, ref(), destination_operation::kUnlock);
  ASSERT_TRUE(unkeyed.has_value()) << unkeyed.error().display();
  // The unkeyed answer is the bare transport, with no Plain, Locked or Sealed state around it.
  ASSERT_TRUE(std::holds_alternative<FolderTransport>(*unkeyed));
  // The id does not come from the declaration, as it survives the file being overwritten.
  EXPECT_EQ(unkeyed->destination_id(), id);
  EXPECT_TRUE(secrets_->calls.empty());
  // The keyed open reads it, and refuses it.
  auto keyed = open();
  ASSERT_FALSE(keyed.has_value());
  EXPECT_TRUE(keyed.error().is<svc_error::BackupEncryptionDeclarationInvalid>())
      << keyed.error().display();
}

// A relative path is refused by both ways of opening with the same error, so neither wraps nor
// replaces it.
TEST_F(OpenFolder, TheFolderOpenersErrorsArePassedOn) {
  auto relative =
      open_destination(*session_, DestinationPath{"relative/dest"}, destination_operation::kList);
  ASSERT_FALSE(relative.has_value());
  EXPECT_TRUE(relative.error().is<svc_error::DestinationUnavailable>());
  auto unkeyed = open_destination_unkeyed(*session_, DestinationPath{"relative/dest"},
                                          destination_operation::kRotate);
  ASSERT_FALSE(unkeyed.has_value());
  EXPECT_TRUE(unkeyed.error().is<svc_error::DestinationUnavailable>());
}

// Folds the three outcomes, an error and the two variants, into one string, so a table row needs
// just one expected text.
std::string read_ref(std::string_view text) {
  auto ref = records::read_text<DestinationRef>(text);
  if (!ref) return "error: " + ref.error().message;
  if (const auto* path = std::get_if<DestinationPath>(&*ref)) return "path " + path->path;
  return "registered " + std::get<RegisteredDestination>(*ref).entry_id;
}

// The tag may follow the fields it governs, and an unknown field is ignored. A null `entry_id`
// counts as present with the wrong type, which is a different error from a missing one.
TEST(DestinationRefRecord, ReadsEitherVariantWithTheTagAnywhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"path","path":"/b"})", "path /b"},
      {R"({"path":"/b","kind":"path","extra":[1]})", "path /b"},
      {R"({"entry_id":"e1","kind":"registered"})", "registered e1"},
      {R"({"kind":"folder","path":"/b"})",
       "error: unknown variant `folder`, expected `path` or `registered`"},
      {R"({"kind":"registered"})", "error: missing field `entry_id`"},
      {R"({"kind":"registered","entry_id":null})",
       "error: invalid type: unit value, expected a string"},
      {R"({"path":"/b"})", "error: missing field `kind`"},
      {R"("path")",
       "error: invalid type: string \"path\", expected internally tagged enum "
       "DestinationRef"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_ref(text), want) << text;
}

// The words are looked up by the enumerator's number, so adding or moving a reason without its
// word would make a later one read as its neighbour.
TEST(DestinationLockedReasonWords, AreNumberedInTheirOrder) {
  const auto words = record_words(DestinationLockedReason{});
  EXPECT_EQ(words[static_cast<int>(DestinationLockedReason::no_entry)], "no_entry");
  EXPECT_EQ(words[static_cast<int>(DestinationLockedReason::store_unavailable)],
            "store_unavailable");
  EXPECT_EQ(words[static_cast<int>(DestinationLockedReason::policy_disabled)], "policy_disabled");
  EXPECT_EQ(words[static_cast<int>(DestinationLockedReason::evicted)], "evicted");
}

}  // namespace qm::destination_dispatch::destination_dispatch_open_test
