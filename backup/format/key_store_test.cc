/*
 * Exercises the policy parser, the caching adapter, the lookup and the audit events against an
 * in-memory secret store. The adapter tests change that store behind the adapter's back, by
 * clearing its entries or setting a failure, to tell an answer from the cache apart from one read
 * from the store. The lookup tests run a table of policies, recorded backends and store states,
 * and compare the outcome, the events and the number of store reads. Captured log lines are
 * compared as whole strings, so the wording and field order of the events are fixed here too.
 */
#include "backup/format/key_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "backup/format/key_audit.h"
#include "backup/objects/errors/encryption.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/test_support.h"

namespace qm {
namespace {

// Runs through the values that give a policy. The trimming covers the ends of the whole value, so
// "  pinned:secret-service  " loses its outer blanks, while "pinned: a" keeps the blank after the
// colon as part of the name. Only the first "pinned:" is a prefix: "pinned:pinned:" names a store
// called "pinned:".
TEST(PolicyFromEnv, ReadsTheOverrideVariable) {
  using P = PassphraseStorePolicy;
  struct Case {
    std::optional<std::string> value;
    P expected;
  } cases[] = {
      {std::nullopt, P::automatic()},
      {"", P::automatic()},
      {"auto", P::automatic()},
      {"  auto  ", P::automatic()},
      {"\u3000\tauto\u00a0\n", P::automatic()},  // Unicode white space, not only ASCII
      {"   ", P::automatic()},
      {"none", P::disabled()},
      {" none ", P::disabled()},
      {"disabled", P::disabled()},
      {"pinned:x", P::pinned("x")},
      {"pinned: a", P::pinned(" a")},  // the name is not trimmed again
      {"  pinned:secret-service  ", P::pinned("secret-service")},
      {"pinned:pinned:", P::pinned("pinned:")},
      {"auto\xff", P::automatic()},  // not valid UTF-8: Auto, never an error
  };
  for (const auto& c : cases) {
    // A null pointer stands for the unset variable, which is a separate case from the empty string
    // although both give Auto. The guard lives for one pass of the loop, so one case's value does
    // not reach the next.
    testing::ScopedEnv variable(key_store::kPolicyVariable, c.value ? c.value->c_str() : nullptr);
    const auto policy = key_store::policy_from_env();
    ASSERT_TRUE(policy.has_value()) << c.value.value_or("<unset>");
    EXPECT_EQ(*policy, c.expected) << c.value.value_or("<unset>");
  }
}

// Matching is exact, so "Auto" and "NONE" are refused rather than folded to lower case, and
// "pinned:" is refused because no name follows. The error carries the trimmed text: " pinned: "
// comes back as "pinned:".
TEST(PolicyFromEnv, RefusesAnyOtherValueCarryingItTrimmed) {
  struct Case {
    const char* value;
    const char* carried;
  } cases[] = {
      {"pinned:", "pinned:"},     {" pinned: ", "pinned:"}, {"Auto", "Auto"},
      {"NONE", "NONE"},           {"pinned", "pinned"},     {"off", "off"},
      {"auto none", "auto none"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv variable(key_store::kPolicyVariable, c.value);
    const auto policy = key_store::policy_from_env();
    ASSERT_FALSE(policy.has_value()) << c.value;
    const auto* invalid = policy.error().get<svc_error::BackupKeyStorePolicyInvalid>();
    ASSERT_NE(invalid, nullptr) << c.value;
    EXPECT_EQ(invalid->value, c.carried);
  }
  testing::ScopedEnv variable(key_store::kPolicyVariable, "Auto");
  EXPECT_EQ(key_store::policy_from_env().error().display(),
            "the passphrase-store override value 'Auto' is not recognised");
}

using testing::MemorySecretStore;

// The test and the adapter share one store object through the shared pointer, which lets a test
// edit entries or inject a failure after the adapter is built. `store_` must stay declared before
// `keys_`, because members are initialised in declaration order and `keys_` copies the pointer.
class NativeKeyStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  NativeKeyStore keys_{std::string(kBackupServiceName), store_};
  const SecretBytes passphrase_ = SecretBytes::from_text("correct horse");
  // The key under which the memory store files the entry for user "dest-1"; tests use it to look
  // past the adapter.
  const std::string entry_ = MemorySecretStore::key(kBackupServiceName, "dest-1");
};

TEST_F(NativeKeyStoreTest, SetWritesTheStoreAndGetAnswersFromTheCacheAfterwards) {
  ASSERT_TRUE(keys_.set("dest-1", passphrase_.bytes()).has_value());
  EXPECT_EQ(store_->entries.at(entry_), "correct horse");

  // With the store empty, a secret that still comes back can only be the cached copy.
  store_->entries.clear();  // another program removed the entry
  auto got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == passphrase_);

  // Clearing the cache sends the next `get` to the empty store. That is a successful call with no
  // secret, not a failure, hence the two separate checks.
  EXPECT_TRUE(keys_.forget_cached());
  got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// Unlike the test above, the entry is placed directly in the store, so it is the first `get` and
// not a `set` that fills the cache.
TEST_F(NativeKeyStoreTest, GetReadsTheStoreOnceAndKeepsACopy) {
  store_->entries[entry_] = "from the store";
  auto got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // From here a store read would fail, so the second `get` succeeds only if it does not reach the
  // store.
  store_->failure = KeyStoreFailureKind::BackendLocked;
  got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value() && got->has_value()) << "answered from the cache";
  EXPECT_TRUE(**got == SecretBytes::from_text("from the store"));
}

// A failed `set` reports the bare kind, while a failed `get` also names the backend, which the
// lookup needs for its audit event.
TEST_F(NativeKeyStoreTest, FailuresCarryTheKindAndNothingIsCached) {
  store_->failure = KeyStoreFailureKind::BackendRefused;
  EXPECT_EQ(keys_.set("dest-1", passphrase_.bytes()).error(), KeyStoreFailureKind::BackendRefused);
  const auto got = keys_.get("dest-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            (KeyStoreFailure{"windows-native-credential", KeyStoreFailureKind::BackendRefused}));
  // Once the store works again, an empty answer shows that the failed `set` left nothing in the
  // cache; a cached copy would have been returned before the store was asked.
  store_->failure.reset();
  const auto after = keys_.get("dest-1");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value()) << "a failed write caches nothing";
}

// Both places are checked: the entry is gone from the store, and the following `get` finds no
// cached copy either.
TEST_F(NativeKeyStoreTest, RemoveDropsTheCachedCopyAndTheEntry) {
  ASSERT_TRUE(keys_.set("dest-1", passphrase_.bytes()).has_value());
  EXPECT_TRUE(keys_.remove("dest-1").has_value());
  EXPECT_FALSE(store_->entries.contains(entry_));
  const auto got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(keys_.remove("never-stored").has_value()) << "deleting what is not there succeeds";
}

// Uses the constructor's default store. The adapter still answers its usual id, so callers learn
// that there is no store from the failing operations and not from `backend_id`. `forget_cached`
// succeeds because it touches only the cache.
TEST(NativeKeyStore, WithoutACredentialStoreEveryOperationAnswersNoBackend) {
  NativeKeyStore keys{std::string(kBackupServiceName)};
  const SecretBytes secret = SecretBytes::from_text("s");
  EXPECT_EQ(keys.backend_id(), "windows-native-credential");
  EXPECT_EQ(keys.set("d", secret.bytes()).error(), KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(keys.get("d").error().kind, KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(keys.remove("d").error(), KeyStoreFailureKind::NoBackend);
  EXPECT_TRUE(keys.forget_cached());
}

// These words end up in the `reason` field of the store-unavailable event, so changing one changes
// the log output as well.
TEST(KeyStoreFailureKind, Words) {
  EXPECT_EQ(key_store_failure_word(KeyStoreFailureKind::NoBackend), "no_backend");
  EXPECT_EQ(key_store_failure_word(KeyStoreFailureKind::BackendRefused), "backend_refused");
  EXPECT_EQ(key_store_failure_word(KeyStoreFailureKind::BackendLocked), "backend_locked");
  EXPECT_EQ(key_store_failure_word(KeyStoreFailureKind::BackendError), "backend_error");
}

}  // namespace
}  // namespace qm

namespace qm::backup::key_store_test {

using testing::MemorySecretStore;

// The audit events written while `log` listened, as "op fields", the
// success form's before the failure form's.
std::vector<std::string> events(const testing::LogCapture& log) {
  return testing::leveled_events(log, "quillmark.bundle_lifecycle");
}

// What a lookup answered, in a word and the backend it names, if any.
std::string outcome_of(const SvcResult<KeyLookup>& looked) {
  // Folds the error and the four outcomes into one string, so that a table row can state the
  // expected result as text. A secret other than the one the lookup test stores adds " (other
  // bytes)" and so fails the comparison.
  if (!looked) return "failed: " + looked.error().display();
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, KeyLookup::Disabled>) return "disabled";
        if constexpr (std::is_same_v<V, KeyLookup::Absent>) return "absent";
        if constexpr (std::is_same_v<V, KeyLookup::Found>) {
          return "found from " + v.backend +
                 (v.secret == SecretBytes::from_text("stored passphrase") ? "" : " (other bytes)");
        }
        if constexpr (std::is_same_v<V, KeyLookup::Unavailable>) {
          return "unavailable: " + v.failure.backend + " " +
                 std::string(key_store_failure_word(v.failure.kind));
        }
      },
      looked->value);
}

// Each row sets a policy, the recorded backend and the state of the store, and expects an outcome,
// the exact list of events and a number of store reads. The rows with 0 reads show that a disabled
// policy or a mismatched id ends the lookup before the store is asked, whether or not a secret is
// stored. A read that fails still counts, so the locked and missing stores expect 1.
TEST(LookupBackupKey, FollowsThePolicyTheWitnessAndTheStore) {
  using P = PassphraseStorePolicy;
  const std::string changed =
      "failed: the passphrase store changed: expected 'secret-service', but "
      "'windows-native-credential' answered";
  const std::string changed_event =
      "WARN backup_key_store_changed expected=secret-service answering=windows-native-credential";
  struct Case {
    const char* name;
    P policy;
    std::optional<std::string_view> witness;  // the backend the key witness recorded
    bool stored;
    std::optional<KeyStoreFailureKind> store_failure;
    std::string outcome;
    std::vector<std::string> events;
    int reads;  // of the store
  } cases[] = {
      {"pinned to this store",
       P::pinned("windows-native-credential"),
       std::nullopt,
       true,
       std::nullopt,
       "found from windows-native-credential",
       {},
       1},
      {"pinned to this store, none stored",
       P::pinned("windows-native-credential"),
       std::nullopt,
       false,
       std::nullopt,
       "absent",
       {},
       1},
      {"pinned elsewhere, none stored",
       P::pinned("secret-service"),
       std::nullopt,
       false,
       std::nullopt,
       changed,
       {changed_event},
       0},
      {"pinned elsewhere, one stored",
       P::pinned("secret-service"),
       std::nullopt,
       true,
       std::nullopt,
       changed,
       {changed_event},
       0},
      {"pinned to another spelling",
       P::pinned("Windows-native-credential"),
       std::nullopt,
       true,
       std::nullopt,
       "failed: the passphrase store changed: expected 'Windows-native-credential', but "
       "'windows-native-credential' answered",
       {"WARN backup_key_store_changed expected=Windows-native-credential "
        "answering=windows-native-credential"},
       0},
      {"pinned wins over the witness",
       P::pinned("windows-native-credential"),
       "secret-service",
       true,
       std::nullopt,
       "found from windows-native-credential",
       {},
       1},
      {"disabled, one stored",
       P::disabled(),
       "secret-service",
       true,
       std::nullopt,
       "disabled",
       {},
       0},
      {"disabled, store failing",
       P::disabled(),
       std::nullopt,
       true,
       KeyStoreFailureKind::BackendLocked,
       "disabled",
       {},
       0},
      {"auto, no witness",
       P::automatic(),
       std::nullopt,
       true,
       std::nullopt,
       "found from windows-native-credential",
       {},
       1},
      {"auto, same witness",
       P::automatic(),
       "windows-native-credential",
       false,
       std::nullopt,
       "absent",
       {},
       1},
      {"auto, another witness",
       P::automatic(),
       "secret-service",
       false,
       std::nullopt,
       changed,
       {changed_event},
       0},
      {"auto, store locked",
       P::automatic(),
       std::nullopt,
       true,
       KeyStoreFailureKind::BackendLocked,
       "unavailable: windows-native-credential backend_locked",
       {"INFO backup_key_store_unavailable backend=windows-native-credential "
        "reason=backend_locked"},
       1},
      {"auto, no store",
       P::automatic(),
       std::nullopt,
       false,
       KeyStoreFailureKind::NoBackend,
       "unavailable: windows-native-credential no_backend",
       {"INFO backup_key_store_unavailable backend=windows-native-credential "
        "reason=no_backend"},
       1},
  };
  for (const auto& c : cases) {
    // A new store and adapter for each row: a cache kept from an earlier row would answer without
    // a read and upset the count.
    auto store = std::make_shared<MemorySecretStore>();
    if (c.stored) {
      store->entries[MemorySecretStore::key(kBackupServiceName, "dest-1")] = "stored passphrase";
    }
    // Set after the entry is written, so a row can have a stored secret and a failing store at
    // once.
    store->failure = c.store_failure;
    NativeKeyStore keys(std::string(kBackupServiceName), store);
    // Listens from just before the lookup, so the list compared below holds this row's events
    // alone; an unexpected extra event fails the row.
    testing::LogCapture log;
    const auto looked = key_store::lookup_backup_key(c.policy, keys, "dest-1", c.witness);
    EXPECT_EQ(outcome_of(looked), c.outcome) << c.name;
    EXPECT_EQ(events(log), c.events) << c.name;
    EXPECT_EQ(store->reads, c.reads) << c.name;
  }
}

// Calls the emitters directly, including the two cache events that the lookup does not emit. Only
// the changed-store event is a WARN; an unavailable store is logged at INFO.
TEST(KeyAudit, EventsCarryTheirFieldsInOrder) {
  testing::LogCapture log;
  key_audit::emit_cache_stored("dest-1", kNativeCredentialBackendId);
  key_audit::emit_cache_evicted("dest-1", "stale");
  key_audit::emit_store_unavailable(kNativeCredentialBackendId,
                                    KeyStoreFailureKind::BackendRefused);
  key_audit::emit_store_changed("secret-service", kNativeCredentialBackendId);
  const std::vector<std::string> expected = {
      "INFO backup_key_cache_stored destination_id=dest-1 backend=windows-native-credential",
      "INFO backup_key_cache_evicted destination_id=dest-1 reason=stale",
      "INFO backup_key_store_unavailable backend=windows-native-credential "
      "reason=backend_refused",
      "WARN backup_key_store_changed expected=secret-service answering=windows-native-credential",
  };
  EXPECT_EQ(events(log), expected);
}

}  // namespace qm::backup::key_store_test
