// The two credential-store adapters over the desktop's Secret Service,
// against a real gnome-keyring on a private bus, with secret-tool as the
// outside reader and writer of its items.
//
// This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh); each suite is a CTest test
// of its own (CMakeLists.txt), because GDBus keeps one connection per
// process and the suites need different ones: a keyring that answers, one
// locked through the service's own Lock call, a bus where nobody answers,
// and an address where nobody listens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/format/credential_store.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_service_store.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::backup::secret_service_scenarios {

using Kind = KeyStoreFailureKind;
constexpr std::string_view kService = kBackupServiceName;
constexpr std::string_view kBlob = R"({"v":1,"access_key_id":"AKID","secret_access_key":"s3cret"})";

// ---- secret-tool, the outside peer ----------------------------------------

// `secret-tool lookup`: the value's bytes as printed, or none when it
// finds no item.
std::optional<std::string> lookup(std::string_view user) {
  const auto run = testing::run_program(
      {"secret-tool", "lookup", "service", std::string(kService), "user", std::string(user)});
  if (run.status != 0) return std::nullopt;
  return run.out;
}

// `secret-tool store` of `value` (bytes, through standard input) under the
// two attributes and any `extra` ones.
void plant(std::string_view user, std::string_view value,
           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {
      "sh",
      "-c",
      R"(value=$1; shift; printf %s "$value" | secret-tool store "$@")",
      "sh",
      std::string(value),
      "--label=planted",
      "service",
      std::string(kService),
      "user",
      std::string(user)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ASSERT_EQ(testing::run_program(argv).status, 0) << "secret-tool store " << user;
}

// `secret-tool clear`: another program removes the item.
void clear(std::string_view user) {
  ASSERT_EQ(testing::run_program({"secret-tool", "clear", "service", std::string(kService), "user",
                                  std::string(user)})
                .status,
            0);
}

// Refuses to run anywhere but under the fixture in the mode `mode`, so that
// no test reaches a real session's keyring.
void require_fixture(std::string_view mode) {
  const char* set = std::getenv("QM_SECRET_SERVICE_FIXTURE");
  ASSERT_TRUE(set != nullptr && std::string_view(set) == mode)
      << "run this under testing/secret_service/with-secret-service.sh"
      << (mode == "bare" ? " --no-keyring" : "") << " (ctest does)";
}

// ---- the adapters --------------------------------------------------------

// Both adapters over one Secret Service backend, as the setup hook builds
// them, each with an empty cache.
struct Adapters {
  explicit Adapters(std::shared_ptr<SecretStoreBackend> store)
      : keys(std::string(kService), store), credentials(std::string(kService), store) {}
  NativeKeyStore keys;
  NativeCredentialStore credentials;
};

// What one operation answered: its name and its failure kind, if any.
struct Outcome {
  std::string operation;
  std::optional<Kind> failure;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.operation << ": " << (o.failure ? key_store_failure_word(*o.failure) : "ok");
}

template <class T>
std::optional<Kind> failure_of(const std::expected<T, KeyStoreFailure>& result) {
  if (result) return std::nullopt;
  EXPECT_EQ(result.error().backend, "windows-native-credential");
  return result.error().kind;
}
template <class T>
std::optional<Kind> failure_of(const std::expected<T, Kind>& result) {
  return result ? std::nullopt : std::optional<Kind>(result.error());
}

// Every operation of both adapters, in the order `every_operation` runs
// them: reads, then writes, then deletions.
constexpr std::string_view kOperations[] = {"key get",    "object-store get",    "host get",
                                            "key set",    "object-store set",    "host set",
                                            "key delete", "object-store delete", "host delete"};

std::vector<Outcome> every_operation(Adapters& a, std::string_view id) {
  const auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret"));
  const SecretBytes secret = SecretBytes::from_text("sixteen byte key");
  const std::optional<Kind> failures[] = {
      failure_of(a.keys.get(id)),
      failure_of(a.credentials.get_object_store_credential(id)),
      failure_of(a.credentials.get_host_secret(id)),
      failure_of(a.keys.set(id, secret.bytes())),
      failure_of(a.credentials.set_object_store_credential(id, *credential)),
      failure_of(a.credentials.set_host_secret(id, secret.bytes())),
      failure_of(a.keys.remove(id)),
      failure_of(a.credentials.delete_object_store_credential(id)),
      failure_of(a.credentials.delete_host_secret(id)),
  };
  std::vector<Outcome> outcomes;
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    outcomes.push_back({std::string(kOperations[i]), failures[i]});
  }
  return outcomes;
}

std::vector<Outcome> all_failing(Kind kind) {
  std::vector<Outcome> outcomes;
  for (const auto name : kOperations) outcomes.push_back({std::string(name), kind});
  return outcomes;
}

// `every_operation` on a thread of its own, bounded so that a call left
// waiting on a prompt fails the test instead of hanging it; a call that
// never returns cannot be joined, so the process ends there.
std::vector<Outcome> every_operation_within(Adapters& a, std::string_view id,
                                            std::chrono::seconds limit) {
  auto done = std::async(std::launch::async, [&] { return every_operation(a, id); });
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "an operation was still waiting after " << limit.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return done.get();
}

// ---- a keyring that answers --------------------------------------------

class KeyringStore : public ::testing::Test {
 protected:
  void SetUp() override { require_fixture("keyring"); }

  std::shared_ptr<SecretStoreBackend> store_ = secret_service_store();
  Adapters adapters_{store_};
};

TEST_F(KeyringStore, APassphraseReachesTheKeyringByteForByte) {
  const std::string passphrase("nul\0 and \xc3\xa9t\xc3\xa9 \xe2\x9c\x93", 17);
  ASSERT_TRUE(adapters_.keys.set("dest-bytes", SecretBytes::from_text(passphrase).bytes()));
  EXPECT_EQ(lookup("dest-bytes"), passphrase);

  Adapters fresh(store_);  // an empty cache: read from the keyring
  const auto got = fresh.keys.get("dest-bytes");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == SecretBytes::from_text(passphrase));
}

TEST_F(KeyringStore, EntriesPlantedByAnotherProgramAreRead) {
  plant("dest-planted", "planted passphrase");
  plant(credential_user::object_store("dest-planted"), kBlob);
  const auto key = adapters_.keys.get("dest-planted");
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_TRUE(**key == SecretBytes::from_text("planted passphrase"));
  const auto credential = adapters_.credentials.get_object_store_credential("dest-planted");
  ASSERT_TRUE(credential.has_value() && credential->has_value());
  EXPECT_EQ((*credential)->access_key_id, "AKID");
}

TEST_F(KeyringStore, AWriteReplacesTheOneItemItsOwnOrPlanted) {
  plant("dest-replace", "first");
  ASSERT_TRUE(adapters_.keys.set("dest-replace", SecretBytes::from_text("second").bytes()));
  ASSERT_TRUE(adapters_.keys.set("dest-replace", SecretBytes::from_text("third").bytes()));
  EXPECT_EQ(lookup("dest-replace"), "third");
  Adapters fresh(store_);
  const auto got = fresh.keys.get("dest-replace");
  ASSERT_TRUE(got.has_value() && got->has_value()) << "one item, not three";
  EXPECT_TRUE(**got == SecretBytes::from_text("third"));
}

TEST_F(KeyringStore, AfterAnotherProgramClearsTheEntryTheCacheAnswersUntilForgotten) {
  ASSERT_TRUE(adapters_.keys.set("dest-cleared", SecretBytes::from_text("remembered").bytes()));
  clear("dest-cleared");
  ASSERT_EQ(lookup("dest-cleared"), std::nullopt);
  auto got = adapters_.keys.get("dest-cleared");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == SecretBytes::from_text("remembered"));
  EXPECT_TRUE(adapters_.keys.forget_cached());
  got = adapters_.keys.get("dest-cleared");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// A name D-Bus cannot carry as it is would address another item, or none.
TEST_F(KeyringStore, ANameThatIsNotTextIsRefusedAndReachesNoItem) {
  plant("dest", "the item a cut name would reach");
  const SecretBytes value = SecretBytes::from_text("v");
  for (const std::string& user : {std::string("dest\0tail", 9), std::string("dest\xff")}) {
    Adapters fresh(store_);
    EXPECT_EQ(failure_of(fresh.keys.get(user)), Kind::BackendRefused);
    EXPECT_EQ(failure_of(fresh.keys.set(user, value.bytes())), Kind::BackendRefused);
    EXPECT_EQ(failure_of(fresh.keys.remove(user)), Kind::BackendRefused);
  }
  EXPECT_EQ(lookup("dest"), "the item a cut name would reach");
}

TEST_F(KeyringStore, DeletingWhatWasNeverStoredSucceeds) {
  EXPECT_TRUE(adapters_.keys.remove("dest-never"));
  EXPECT_TRUE(adapters_.credentials.delete_object_store_credential("dest-never"));
  EXPECT_TRUE(adapters_.credentials.delete_host_secret("dest-never"));
}

TEST_F(KeyringStore, BothBlobsRoundTripAndDeletionRemovesTheItems) {
  const auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret"));
  const SecretBytes secret = SecretBytes::from_text("sixteen byte key");
  ASSERT_TRUE(adapters_.credentials.set_object_store_credential("dest-blobs", *credential));
  ASSERT_TRUE(adapters_.credentials.set_host_secret("dest-blobs", secret.bytes()));
  EXPECT_EQ(lookup(credential_user::object_store("dest-blobs")), kBlob);
  EXPECT_EQ(lookup(credential_user::host_peer("dest-blobs")),
            R"({"v":1,"shared_secret":"7369787465656e2062797465206b6579"})");

  Adapters fresh(store_);
  const auto object = fresh.credentials.get_object_store_credential("dest-blobs");
  const auto host = fresh.credentials.get_host_secret("dest-blobs");
  ASSERT_TRUE(object.has_value() && object->has_value());
  ASSERT_TRUE(host.has_value() && host->has_value());
  EXPECT_EQ((*object)->access_key_id, "AKID");
  EXPECT_TRUE((*object)->secret_access_key == SecretBytes::from_text("s3cret"));
  EXPECT_TRUE(**host == secret);

  ASSERT_TRUE(fresh.credentials.delete_object_store_credential("dest-blobs"));
  ASSERT_TRUE(fresh.credentials.delete_host_secret("dest-blobs"));
  EXPECT_EQ(lookup(credential_user::object_store("dest-blobs")), std::nullopt);
  EXPECT_EQ(lookup(credential_user::host_peer("dest-blobs")), std::nullopt);
  const auto gone = Adapters(store_).credentials.get_host_secret("dest-blobs");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(KeyringStore, AStoredBlobOfANewerVersionIsAnErrorAndStays) {
  const std::string newer = R"({"v":2,"access_key_id":"AKID","secret_access_key":"s3cret"})";
  plant(credential_user::object_store("dest-v2"), newer);
  const auto got = adapters_.credentials.get_object_store_credential("dest-v2");
  EXPECT_EQ(failure_of(got), Kind::BackendError);
  EXPECT_EQ(lookup(credential_user::object_store("dest-v2")), newer);
}

TEST_F(KeyringStore, TwoItemsForOneUserAreAnErrorUntilDeleted) {
  ASSERT_TRUE(adapters_.keys.set("dest-twice", SecretBytes::from_text("ours").bytes()));
  plant("dest-twice", "another", {"origin", "elsewhere"});
  Adapters fresh(store_);
  EXPECT_EQ(failure_of(fresh.keys.get("dest-twice")), Kind::BackendError);
  // Deleting the entry removes every item that answers to it.
  ASSERT_TRUE(fresh.keys.remove("dest-twice"));
  const auto after = fresh.keys.get("dest-twice");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

// Commands use the adapters from several pool threads at once; each thread
// writes, reads back (past the cache) and deletes entries of its own.
TEST_F(KeyringStore, SeveralThreadsUseTheOneConnectionAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::string> wrong[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          const std::string user = "dest-thread-" + std::to_string(t) + "-" + std::to_string(r);
          const SecretBytes value = SecretBytes::from_text("value of " + user);
          Adapters own(store_);
          const bool written = own.keys.set(user, value.bytes()).has_value();
          own.keys.forget_cached();
          const auto got = own.keys.get(user);
          const bool read = got.has_value() && got->has_value() && **got == value;
          const bool removed = own.keys.remove(user).has_value();
          if (!written || !read || !removed) wrong[t].push_back(user);
        }
      });
    }
  }
  for (const auto& users : wrong) EXPECT_EQ(users, std::vector<std::string>());
}

// ---- a keyring locked through the service's Lock call ---------------------

class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override { require_fixture("keyring"); }
};

// With nothing on the bus to show a prompt, every unlock the adapters ask
// for comes back dismissed: each operation answers BackendLocked (a read
// never answers none), promptly.
TEST_F(LockedKeyring, EveryOperationIsLockedAndNoneWaits) {
  auto store = secret_service_store();
  {
    Adapters before(store);
    ASSERT_TRUE(before.keys.set("dest-locked", SecretBytes::from_text("pass").bytes()));
    const auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s"));
    ASSERT_TRUE(before.credentials.set_object_store_credential("dest-locked", *credential));
  }
  const auto locked = testing::run_program(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
       "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
       "['/org/freedesktop/secrets/aliases/default']"});
  ASSERT_EQ(locked.status, 0);
  ASSERT_NE(locked.out.find("aliases/default"), std::string::npos) << locked.out;

  Adapters after(store);  // empty caches: everything goes to the keyring
  EXPECT_EQ(every_operation_within(after, "dest-locked", std::chrono::seconds(20)),
            all_failing(Kind::BackendLocked));
  // The same for entries that were never stored: a locked store may hide them.
  EXPECT_EQ(every_operation_within(after, "dest-unknown", std::chrono::seconds(20)),
            all_failing(Kind::BackendLocked));
  EXPECT_EQ(lookup("dest-locked"), std::nullopt) << "still locked";
}

// ---- no Secret Service ---------------------------------------------------

class NoSecretService : public ::testing::Test {
 protected:
  void SetUp() override { require_fixture("bare"); }
};

TEST_F(NoSecretService, EveryOperationIsNoBackendEvenOnceAKeyringStarts) {
  auto store = secret_service_store();
  Adapters adapters(store);
  EXPECT_EQ(every_operation(adapters, "dest-1"), all_failing(Kind::NoBackend));

  // A keyring starts on the same bus; another process can use it at once.
  testing::ChildProcess keyring(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, {});
  keyring.write_line("a password of its own");
  keyring.close_input();
  bool answering = false;
  for (int i = 0; i < 200 && !answering; ++i) {
    answering = testing::run_program({"sh", "-c",
                                      "printf x | secret-tool store --label=probe service "
                                      "probe user probe 2>/dev/null"})
                    .status == 0;
    if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(answering) << "the keyring did not come up";

  // This process keeps what its first operation found.
  Adapters later(store);
  EXPECT_EQ(every_operation(later, "dest-1"), all_failing(Kind::NoBackend));
  EXPECT_EQ(lookup("dest-1"), std::nullopt) << "nothing was written";
}

class DeadSessionBus : public ::testing::Test {
 protected:
  void SetUp() override { require_fixture("bare"); }
  testing::TempDir dir_;
};

TEST_F(DeadSessionBus, EveryOperationIsNoBackend) {
  const std::string address = "unix:path=" + (dir_.path() / "nobody-listens").string();
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  Adapters adapters(secret_service_store());
  EXPECT_EQ(every_operation(adapters, "dest-1"), all_failing(Kind::NoBackend));
}

}  // namespace qm::backup::secret_service_scenarios
