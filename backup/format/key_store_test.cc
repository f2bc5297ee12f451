#include "backup/format/key_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "svc-file/errors/encryption.h"
#include "testing/test_support.h"

namespace qm {
namespace {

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
    testing::ScopedEnv variable(key_store::kPolicyVariable, c.value ? c.value->c_str() : nullptr);
    const auto policy = key_store::policy_from_env();
    ASSERT_TRUE(policy.has_value()) << c.value.value_or("<unset>");
    EXPECT_EQ(*policy, c.expected) << c.value.value_or("<unset>");
  }
}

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

// An in-memory credential store standing in for the Secret Service, with a
// switch that makes every operation fail.
class MemoryStore final : public SecretStoreBackend {
 public:
  KeyStoreResult<std::optional<SecretBytes>> read(std::string_view service,
                                                  std::string_view user) override {
    if (failure) return std::unexpected(*failure);
    const auto it = entries.find(key(service, user));
    if (it == entries.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes::from_text(it->second));
  }
  KeyStoreResult<void> write(std::string_view service, std::string_view user,
                             std::span<const std::uint8_t> secret) override {
    if (failure) return std::unexpected(*failure);
    entries[key(service, user)] = std::string(secret.begin(), secret.end());
    return {};
  }
  KeyStoreResult<void> remove(std::string_view service, std::string_view user) override {
    if (failure) return std::unexpected(*failure);
    entries.erase(key(service, user));
    return {};
  }

  static std::string key(std::string_view service, std::string_view user) {
    return std::string(service) + "|" + std::string(user);
  }
  std::map<std::string, std::string> entries;
  std::optional<KeyStoreFailureKind> failure;
};

class NativeKeyStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  NativeKeyStore keys_{std::string(kBackupServiceName), store_};
  const SecretBytes passphrase_ = SecretBytes::from_text("correct horse");
  const std::string entry_ = MemoryStore::key(kBackupServiceName, "dest-1");
};

TEST_F(NativeKeyStoreTest, SetWritesTheStoreAndGetAnswersFromTheCacheAfterwards) {
  ASSERT_TRUE(keys_.set("dest-1", passphrase_.bytes()).has_value());
  EXPECT_EQ(store_->entries.at(entry_), "correct horse");

  store_->entries.clear();  // another program removed the entry
  auto got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == passphrase_);

  EXPECT_TRUE(keys_.forget_cached());
  got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(NativeKeyStoreTest, GetReadsTheStoreOnceAndKeepsACopy) {
  store_->entries[entry_] = "from the store";
  auto got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  store_->failure = KeyStoreFailureKind::BackendLocked;
  got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value() && got->has_value()) << "answered from the cache";
  EXPECT_TRUE(**got == SecretBytes::from_text("from the store"));
}

TEST_F(NativeKeyStoreTest, FailuresCarryTheKindAndNothingIsCached) {
  store_->failure = KeyStoreFailureKind::BackendRefused;
  EXPECT_EQ(keys_.set("dest-1", passphrase_.bytes()).error(), KeyStoreFailureKind::BackendRefused);
  const auto got = keys_.get("dest-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            (KeyStoreFailure{"windows-native-credential", KeyStoreFailureKind::BackendRefused}));
  store_->failure.reset();
  const auto after = keys_.get("dest-1");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value()) << "a failed write caches nothing";
}

TEST_F(NativeKeyStoreTest, RemoveDropsTheCachedCopyAndTheEntry) {
  ASSERT_TRUE(keys_.set("dest-1", passphrase_.bytes()).has_value());
  EXPECT_TRUE(keys_.remove("dest-1").has_value());
  EXPECT_FALSE(store_->entries.contains(entry_));
  const auto got = keys_.get("dest-1");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(keys_.remove("never-stored").has_value()) << "deleting what is not there succeeds";
}

TEST(NativeKeyStore, WithoutACredentialStoreEveryOperationAnswersNoBackend) {
  NativeKeyStore keys{std::string(kBackupServiceName)};
  const SecretBytes secret = SecretBytes::from_text("s");
  EXPECT_EQ(keys.backend_id(), "windows-native-credential");
  EXPECT_EQ(keys.set("d", secret.bytes()).error(), KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(keys.get("d").error().kind, KeyStoreFailureKind::NoBackend);
  EXPECT_EQ(keys.remove("d").error(), KeyStoreFailureKind::NoBackend);
  EXPECT_TRUE(keys.forget_cached());
}

TEST(KeyStoreFailureKind, Words) {
  EXPECT_EQ(key_store_failure_word(KeyStoreFailureKind::NoBackend), "no_backend");
  EXPECT_EQ(key_store_failure_word(KeyStoreFailureKind::BackendRefused), "backend_refused");
  EXPECT_EQ(key_store_failure_word(KeyStoreFailureKind::BackendLocked), "backend_locked");
  EXPECT_EQ(key_store_failure_word(KeyStoreFailureKind::BackendError), "backend_error");
}

}  // namespace
}  // namespace qm
