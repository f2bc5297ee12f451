/*
 * Exercises the first connection to a saved destination: finding its registry entry, reading its
 * stored secret, address and pin, making the run id, and recording the identity its marker gave.
 * Tests that count events start a LogCapture before the call under test and compare its lines with
 * exact text. The smaller tests call one function each against a registry or store built on the
 * spot. The last one runs the whole path, with a scripted TLS peer in the place of the object
 * store, and checks that the log, the registry and the connector agree on one identity.
 */
#include "backup/destination/destination_dispatch_connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/errors/encryption.h"
#include "testing/backup/memory_secret_store.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/registered_destination.h"
#include "testing/backup/tls_peer.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_dispatch_connect_test {

namespace fs = std::filesystem;
using destination::HostLocation;
using testing::destination_events;
using testing::http_response;
using testing::PeerStep;
using testing::reason_of;
using testing::RegisteredDestinations;

// The 64 hex digits spell the bytes 0 to 31 in order, so the pin test can build the value it
// expects by counting.
constexpr std::string_view kPin =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Path addressing puts the bucket into the request path, which is why the adoption test looks for
// a PUT to /bkt/.
destination::ObjectStoreLocation bucket_at(std::string host) {
  return {"bkt", "us-east-1", std::move(host), ObjectStoreAddressing::Path};
}

template <class T>
std::string error_debug(const SvcResult<T>& result) {
  return result ? "success" : result.error().debug();
}

TEST(DestinationConnect, AnUnknownEntryIsNotRegisteredAndWritesNoEvent) {
  RegisteredDestinations saved;
  testing::LogCapture log;
  // No file at all, then a file holding other entries only.
  auto none = connect_transport(saved.session(), "no-such-entry", "backup");
  saved.add(bucket_at("127.0.0.1:9"));
  const std::string id = saved.add(HostLocation{"127.0.0.1:9", std::string(kPin)});
  // The first 35 characters of a saved id: the lookup has to compare whole ids, or it would find
  // the entry here.
  auto other = connect_transport(saved.session(), id.substr(0, 35), "backup");
  for (const auto* result : {&none, &other}) {
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(result->error().is<svc_error::BackupDestinationNotRegistered>())
        << result->error().debug();
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// Something that exists but cannot be read must not pass for a registry without entries. A missing
// file answers "not registered", as the test above shows, while a folder at the same path answers
// the registry's own error, with Io as the cause.
TEST(DestinationConnect, AnUnreadableRegistryFailsWithItsErrorAndWritesNoEvent) {
  RegisteredDestinations saved;
  fs::create_directories(saved.registry_file());  // a folder where the file belongs
  testing::LogCapture log;
  auto result = connect_transport(saved.session(), "any", "backup");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "the backup destination registry could not be read: Io");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// A failing store reads as no credential, after the event that says which
// store failed and why; a store that answers "none" says nothing.
TEST(DestinationConnect, CredentialLookupsReportAFailingStoreAndAnswerMissing) {
  using Kind = KeyStoreFailureKind;
  struct Case {
    // None leaves the store working but empty, so both lookups miss without any failure to report.
    std::optional<Kind> failure;
    std::vector<std::string> object_store_events;
    // Kept apart from the object store's events because the host lookup names its namespace and
    // the object store lookup gives none.
    std::vector<std::string> host_events;
  };
  const Case cases[] = {
      {std::nullopt, {}, {}},
      {Kind::BackendLocked,
       {"WARN backup_key_store_unavailable entry_id=e-1 backend=windows-native-credential "
        "reason=backend_locked"},
       {"WARN backup_key_store_unavailable entry_id=e-1 backend=windows-native-credential "
        "reason=backend_locked "
        "namespace=quillmark_host"}},
      {Kind::NoBackend,
       {"WARN backup_key_store_unavailable entry_id=e-1 backend=windows-native-credential "
        "reason=no_backend"},
       {"WARN backup_key_store_unavailable entry_id=e-1 backend=windows-native-credential "
        "reason=no_backend "
        "namespace=quillmark_host"}},
  };
  for (const auto& c : cases) {
    auto secrets = std::make_shared<testing::MemorySecretStore>();
    secrets->failure = c.failure;
    NativeCredentialStore store(std::string(kBackupServiceName), secrets);
    {
      // The inner scope ends this capture before the next one starts, so each lookup is judged by
      // its own events only.
      testing::LogCapture log;
      auto got = load_object_store_credential(store, "e-1");
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is<svc_error::BackupCredentialMissing>()) << got.error().debug();
      EXPECT_EQ(destination_events(log), c.object_store_events);
    }
    testing::LogCapture log;
    auto got = load_host_secret(store, "e-1");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<svc_error::BackupCredentialMissing>()) << got.error().debug();
    EXPECT_EQ(destination_events(log), c.host_events);
  }
}

TEST(DestinationConnect, StoredCredentialsAreAnsweredAsStored) {
  NativeCredentialStore store(std::string(kBackupServiceName),
                              std::make_shared<testing::MemorySecretStore>());
  // Both kinds of secret are stored under the one id e-1, so the reads below also show that
  // neither overwrites the other.
  ASSERT_TRUE(store.set_object_store_credential(
      "e-1", *ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret"))));
  // The five dots pad the 27 characters before them to exactly 32 bytes.
  const auto shared = SecretBytes::from_text("a shared secret of 32 bytes.....");
  ASSERT_TRUE(store.set_host_secret("e-1", shared.bytes()));
  auto credential = load_object_store_credential(store, "e-1");
  ASSERT_TRUE(credential.has_value()) << credential.error().debug();
  EXPECT_EQ(credential->access_key_id, "AKID");
  EXPECT_TRUE(credential->secret_access_key == SecretBytes::from_text("s3cret"));
  auto secret = load_host_secret(store, "e-1");
  ASSERT_TRUE(secret.has_value()) << secret.error().debug();
  EXPECT_TRUE(*secret == shared);
}

// A run id is the operation, the process id and the time since 1970, joined by dashes, with the
// time cut down, not rounded, to a multiple of 100 nanoseconds. A fraction of 123456789 ns thus
// ends in 123456700, 99 ns gives 0 and 100 ns stays 100. A time before 1970 gives 0, so no minus
// sign gets into the id.
TEST(DestinationConnect, RunIdsAreOperationProcessAndWholeHundredsOfNanoseconds) {
  using namespace std::chrono;
  const std::string pid = std::to_string(::getpid());
  const struct {
    // Adding single nanoseconds to a time_point only converts back to this type where system_clock
    // counts at least that finely; on a coarser clock the table would not compile.
    system_clock::time_point at;
    std::string nanos;
  } cases[] = {
      {testing::utc(2026, 12, 15, 10, 0, 0) + nanoseconds(123'456'789), "1797328800123456700"},
      {system_clock::time_point{} + nanoseconds(99), "0"},
      {system_clock::time_point{} + nanoseconds(100), "100"},
      {testing::utc(1969, 7, 20, 20, 17, 0), "0"},
  };
  for (const auto& c : cases) {
    testing::ManualClock clock(c.at);
    EXPECT_EQ(make_run_id("backup", clock), "backup-" + pid + "-" + c.nanos);
  }
  // On the real clock: 19 digits in this century, the last two zeros.
  const std::string now = make_run_id("restore");
  ASSERT_TRUE(now.starts_with("restore-" + pid + "-")) << now;
  // The time is digits only, so the last dash is the one in front of it, whatever comes earlier in
  // the id.
  const std::string nanos = now.substr(now.rfind('-') + 1);
  EXPECT_EQ(nanos.size(), 19u) << now;
  EXPECT_TRUE(nanos.ends_with("00")) << now;
}

TEST(DestinationConnect, HostAddressesAreTrimmedIpLiteralsWithAPortWrittenCanonically) {
  const struct {
    std::string_view stored;
    std::string_view answer;
  } cases[] = {
      {" 127.0.0.1:9443 ", "127.0.0.1:9443"},
      {"\t[::1]:9443\xe3\x80\x80", "[::1]:9443"},  // U+3000 is white space too
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"127.0.0.1", kAddressNotUsable},
      {"localhost:9443", kAddressNotUsable},
      {"::1:9443", kAddressNotUsable},
      {"127.0.0.1: 9443", kAddressNotUsable},
      {"", kAddressNotUsable},
  };
  for (const auto& c : cases) {
    // One column serves both outcomes: the address if there is one, else the text of the refusal.
    // The argument of value_or is evaluated either way, so reason_of is also called on results
    // that succeeded.
    EXPECT_EQ(host_address(c.stored).value_or(std::string(reason_of(host_address(c.stored)))),
              c.answer)
        << c.stored;
  }
}

TEST(DestinationConnect, StoredPinsAreReadLenientlyAndRefusedWithOneText) {
  std::string grouped;
  // A dash goes before each group of four but the first: 64 digits make 16 groups and 15 dashes,
  // 79 characters in all.
  for (std::size_t i = 0; i < kPin.size(); i += 4) {
    if (i) grouped += "-";
    grouped += kPin.substr(i, 4);
  }
  ASSERT_EQ(grouped.size(), 79u);
  std::string upper(kPin);
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  // The digits 0 to 9 come back unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string digits(kPin);
  const struct {
    std::string stored;
    // Case, dashes between groups and white space at the ends do not matter, but the digits must
    // be exactly 64. The refused rows have 62 (31 whole bytes), 63 (half a byte more), 65, 64 with
    // a "g" as the last, and none at all.
    bool usable;
  } cases[] = {
      {digits, true},
      {" \n" + digits + "\t ", true},
      {upper, true},
      {grouped, true},
      {"  " + grouped + "\n", true},
      {digits.substr(0, 62), false},
      {digits.substr(0, 63), false},
      {digits + "2", false},
      {digits.substr(0, 63) + "g", false},
      {"", false},
  };
  CertificatePin expected;
  // Byte i is i, the value kPin spells: the last one, 31, is its closing "1f".
  for (std::size_t i = 0; i < expected.bytes.size(); ++i)
    expected.bytes[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : cases) {
    const auto pin = stored_pin(c.stored);
    if (c.usable) {
      ASSERT_TRUE(pin.has_value()) << c.stored << ": " << pin.error().debug();
      EXPECT_TRUE(*pin == expected) << c.stored;
    } else {
      EXPECT_EQ(reason_of(pin), kPinNotUsable) << c.stored;
    }
  }
}

// record_identity on its own: what it writes, what it says, and that it
// works on the file as it is now.
class RecordIdentity : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so what one test writes to the registry is not
  // there for the next.
  void SetUp() override {
    id_ = saved_.add(bucket_at("s3.example.com"), "first");
    other_ = saved_.add(bucket_at("s3.example.net"), "second");
  }
  // Works on the first entry under a fixed run id, leaving the marker id and the outcome as what a
  // test varies.
  void record(std::string_view marker_id, MarkerOutcome outcome) {
    record_identity(saved_.app(), id_, marker_id, outcome, "backup-1-100");
  }

  RegisteredDestinations saved_;
  std::string id_;
  std::string other_;
};

// It takes both conditions to skip the write: the marker was there already and its id is the
// cached one. With the same id but a marker just created the file is written, as the third case of
// the next test shows.
TEST_F(RecordIdentity, AnExistingMarkerAlreadyCachedWritesNothingAndSaysNothing) {
  saved_.set_cached_id(id_, "dest-a");
  const auto before = saved_.registry_state();
  testing::LogCapture log;
  record("dest-a", {MarkerOutcome::Existing{}});
  EXPECT_EQ(saved_.registry_state(), before);
  EXPECT_EQ(destination_events(log), std::vector<std::string>{});
}

// Every case records the marker id dest-m and ends with it cached; the cases differ in what was
// cached before and how the marker came to be. A differing cached id is reported as a changed
// identity, and a marker that read back another id as an adopted one. A first id or a marker of
// one's own gives no event.
TEST(DestinationRecordIdentity, EachOutcomeAndPriorIdGivesItsEventsAndWrite) {
  struct Case {
    std::string_view what;
    // The id cached before the call; none leaves the entry as it was added.
    std::optional<std::string> cached;
    MarkerOutcome outcome;
    std::vector<std::string> events;  // "{entry}" stands for the entry id
  };
  const Case cases[] = {
      {"an existing marker, nothing cached", std::nullopt, {MarkerOutcome::Existing{}}, {}},
      {"a marker this connection wrote", std::nullopt, {MarkerOutcome::Created{}}, {}},
      {"a marker written over an entry that already held the id",
       "dest-m",
       {MarkerOutcome::Created{}},
       {}},
      {"another identity at the destination",
       "dest-old",
       {MarkerOutcome::Existing{}},
       {"WARN backup_destination_identity_changed run_id=backup-1-100 entry_id={entry}"
        " cached_destination_id=dest-old marker_destination_id=dest-m"}},
      {"another writer's marker won",
       std::nullopt,
       {MarkerOutcome::CreatedButDiffers{"dest-mine"}},
       {"WARN backup_destination_identity_adopted run_id=backup-1-100 entry_id={entry}"
        " adopted_destination_id=dest-m discarded_destination_id=dest-mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegisteredDestinations saved;
    const std::string id = saved.add(bucket_at("s3.example.com"), "first");
    // A second entry, to show that the write changes the named row and leaves its neighbour
    // without an id.
    const std::string other = saved.add(bucket_at("s3.example.net"), "second");
    if (c.cached) saved.set_cached_id(id, *c.cached);
    // Taken after the cached id is set, so that a difference found later is the work of
    // record_identity and not of the setup.
    const auto before = saved.registry_state();
    testing::LogCapture log;
    record_identity(saved.app(), id, "dest-m", c.outcome, "backup-1-100");
    // The third case expects a write although its cached id stays dest-m, so comparing the ids
    // alone could not stand in for this check.
    EXPECT_NE(saved.registry_state().first, before.first) << "the file is written";
    EXPECT_EQ(saved.cached_id(id), "dest-m");
    EXPECT_EQ(saved.cached_id(other), std::nullopt);
    std::vector<std::string> expected = c.events;
    // The placeholder is 7 characters long. An expected event must contain it: find would
    // otherwise give npos, and replace throws on that position.
    for (auto& event : expected) event.replace(event.find("{entry}"), 7, id);
    EXPECT_EQ(destination_events(log), expected);
  }
}

// The entry's row is found afresh: one removed meanwhile is not brought
// back, a registry that cannot be read is left alone, and neither fails.
TEST_F(RecordIdentity, ARemovedEntryOrAnUnreadableRegistryIsLeftAsItIs) {
  // Removes the row through the registry file, as another command would, while id_ goes on naming
  // it.
  ASSERT_TRUE(destination::DestinationRegistry::edit_file(
      saved_.app(),
      [&](destination::DestinationRegistry& registry) { return registry.remove(id_); }));
  const auto before = saved_.registry_state();
  record("dest-m", {MarkerOutcome::Created{}});
  EXPECT_EQ(saved_.registry_state(), before);
  EXPECT_EQ(saved_.entry(id_), std::nullopt);

  // Text that does not parse must survive as it is. Starting a new registry in its place would
  // lose whatever the damaged file still holds.
  testing::write_text(saved_.registry_file(), "{ not json");
  record("dest-m", {MarkerOutcome::Created{}});
  EXPECT_EQ(testing::read_text(saved_.registry_file()), "{ not json");
}

// Two connections writing one fresh store's marker at once: this one reads
// back the other's identity, reports it adopted and goes on with it. The
// store is the scripted peer; the rest is real.
TEST(DestinationConnect, AnObjectStoreWhoseMarkerReadsBackAnotherIdAdoptsIt) {
  const auto& kit = testing::CertificateKit::shared();
  const auto other = DestinationMarker::to_json("0f0e0d0c-0b0a-4908-8706-050403020100").value();
  // The replies are used in order. The 404 makes the marker look absent, so this connection writes
  // its own and gets the first 200. The third reply has a length but no body, the form of an
  // answer to HEAD. The fourth carries the other writer's marker, so the id read back is not the
  // one just written.
  testing::ScriptedTlsPeer peer(
      kit.leaf(), {PeerStep::reply(http_response(404)), PeerStep::reply(http_response(200)),
                   PeerStep::reply("HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(other.size()) + "\r\n\r\n"),
                   PeerStep::reply(http_response(200, other))});
  RegisteredDestinations saved;
  const std::string id = saved.add(bucket_at(peer.address()));
  // The credential is filed under the registry entry id, since the marker's destination id is not
  // known before the connection.
  ASSERT_TRUE(saved.session().credential_store().set_object_store_credential(
      id, *ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret"))));
  const auto ca = saved.app() / "ca.pem";
  kit.write_ca_file(ca);

  testing::LogCapture log;
  // The CA file goes in through the agent seams, so that the peer's certificate from the test kit
  // verifies.
  auto connector = connect_transport(saved.session(), id, "backup", {ca, {}});
  ASSERT_TRUE(connector.has_value()) << connector.error().debug();
  // The run id holds the process id and the current time, so the expected lines take it from the
  // connector.
  const std::string run = connector->run_id();
  // The discarded id is made during the connection and cannot be known beforehand, so the expected
  // line copies it from the log. The comparison with the PUT body below is what really checks it.
  EXPECT_EQ(destination_events(log),
            (std::vector<std::string>{
                "INFO backup_destination_open_intent run_id=" + run + " entry_id=" + id +
                    " bucket=bkt host=" + peer.address() +
                    " kind=object_store location=" + peer.address() + "/bkt operation=backup",
                "WARN backup_destination_identity_adopted run_id=" + run + " entry_id=" + id +
                    " adopted_destination_id=0f0e0d0c-0b0a-4908-8706-050403020100"
                    " discarded_destination_id=" +
                    testing::log_field(log.lines_with("identity_adopted").at(0),
                                       "discarded_destination_id")}));
  // The id this connection wrote is the one the PUT carried.
  const auto requests = peer.requests();
  // This has to be an ASSERT because requests[1] is read next. Four requests also mean that every
  // scripted reply was used.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[1].bytes.starts_with("PUT /bkt/.quillmark-backup-destination.json "));
  EXPECT_EQ(
      DestinationMarker::parse(testing::request_body(requests[1].bytes)).value(),
      testing::log_field(log.lines_with("identity_adopted").at(0), "discarded_destination_id"));
  EXPECT_EQ(saved.cached_id(id), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(connector->host(), peer.address());
  EXPECT_EQ(connector->kind_word(), "object_store");
  // The adopted id must also reach the values the connect function captured, since each later
  // transport is made from them; the registry row alone would not be enough.
  const auto* captured = std::get_if<ObjectStoreConnect>(&connector->captured());
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(captured->destination_id, "0f0e0d0c-0b0a-4908-8706-050403020100");
}

}  // namespace qm::destination_dispatch::destination_dispatch_connect_test
