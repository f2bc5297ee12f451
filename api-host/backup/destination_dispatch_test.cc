// How a saved destination is described: a paired host's reach, route,
// segment, summary and caution from where this computer stands (the route
// lookup stands in for the system's), its fingerprint shown, an object
// store's fixed costs, and the credential state the store answers.
#include "api-host/backup/destination_dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/format/credential_store.h"
#include "testing/backup/memory_secret_store.h"

namespace qm::destination_dispatch_test {

using destination_dispatch::describe_entry;
using destination_dispatch::RouteLookup;

using destination::HostLocation;
using destination::ObjectStoreLocation;
using destination::StoredEntry;

// Checks describe_entry and credential_state on entries built by hand, so no registry file takes
// part. A lambda answers the route lookup, which lets a test place this computer on whatever
// network it likes and count how often it is asked. Expected summaries are put together from the
// constants below: a sentence for the class of address, one for the route, and sometimes one for
// the segment. The credential tests write through the session's own credential store and then make
// the shared in-memory store fail.
constexpr std::string_view kPin =
    "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// The same 64 digits in lower case, in 16 groups of four joined by 15 hyphens, 79 characters in
// all.
constexpr std::string_view kShownPin =
    "0011-2233-4455-6677-8899-aabb-ccdd-eeff-0011-2233-4455-6677-8899-aabb-ccdd-eeff";

constexpr std::string_view kPrivate =
    "Another computer of yours, on a private network. No service charges, and your notes do not "
    "travel over the Internet.";
constexpr std::string_view kPublic =
    "Another computer, at a PUBLIC Internet address. No service charges, but your notes travel "
    "over the Internet to reach it.";
constexpr std::string_view kPublicCaution =
    "This is a public Internet address, not an address on your own network. It is still reached "
    "over a pinned, encrypted connection \u2014 but the traffic crosses the Internet. Check that "
    "this is the address you meant.";
constexpr std::string_view kCgnat =
    "Another computer, at an address that cannot be told apart from a provider's own network. No "
    "service charges, but this app cannot tell you whether the connection stays local.";
constexpr std::string_view kCgnatCaution =
    "This app cannot tell whether that address is on your own network or your provider's. Check "
    "that it is the machine you meant.";
constexpr std::string_view kSameMachine =
    "This same computer. No service charges, and nothing leaves the machine.";
constexpr std::string_view kSameMachineCaution =
    "This address is this same computer, so a backup here is not a second copy \u2014 it would "
    "be lost with the machine it is stored on.";
// Starts with a space because it is appended to the route sentence. Only the private address in
// another /24 expects it; the public row is in another segment too but goes without.
constexpr std::string_view kDifferentPart =
    " It appears to be on a different part of your network, which is normal if you run more "
    "than one.";
// Takes the place of the "reaches it from" sentence when the lookup finds no local address.
constexpr std::string_view kNoRoute =
    " \u26a0 This computer currently has no route to that address, so it cannot be reached from "
    "the network you are on now.";

std::string from(std::string_view local) {
  return " This computer reaches it from " + std::string(local) + ".";
}

// The id is the fixed "e1"; the credential test relies on that to give a host and an object store
// the same id.
StoredEntry host_entry(std::string address, std::string pin = std::string(kPin)) {
  return {"e1", "den", HostLocation{std::move(address), std::move(pin)}, std::nullopt};
}

class DescribeEntry : public ::testing::Test {
 protected:
  // Declared before session_, which is built from it, and kept as a member so that a test can make
  // it fail or open a second session over the same contents.
  std::shared_ptr<testing::MemorySecretStore> store_ =
      std::make_shared<testing::MemorySecretStore>();
  BackupSession session_{"", PassphraseStorePolicy::automatic(), store_};
};

TEST_F(DescribeEntry, AHostIsDescribedFromWhereThisComputerStands) {
  const struct {
    const char* name;
    std::string address;
    std::optional<std::string_view> local;  // the route lookup's answer
    std::optional<NetworkReach> reach;
    // True only for the public address. The carrier-grade NAT row stays false and leaves the doubt
    // to its summary and caution.
    bool leaves;
    std::optional<bool> same_segment;
    std::string summary;
    std::optional<std::string_view> caution;
  } cases[] = {
      {"another /24", "192.168.1.20:9443", "192.168.2.5", NetworkReach::private_network, false,
       false, std::string(kPrivate) + from("192.168.2.5") + std::string(kDifferentPart),
       std::nullopt},
      {"the same /24", "192.168.1.20:9443", "192.168.1.5", NetworkReach::private_network, false,
       true, std::string(kPrivate) + from("192.168.1.5"), std::nullopt},
      {"public", "203.0.113.9:9443", "192.168.1.5", NetworkReach::public_internet, true, false,
       std::string(kPublic) + from("192.168.1.5"), kPublicCaution},
      {"carrier-grade NAT", "100.64.0.1:9443", "100.64.0.7", NetworkReach::carrier_grade_nat, false,
       true, std::string(kCgnat) + from("100.64.0.7"), kCgnatCaution},
      {"mapped IPv4", "[::ffff:192.168.1.1]:9443", "192.168.1.5", NetworkReach::private_network,
       false, std::nullopt, std::string(kPrivate) + from("192.168.1.5"), std::nullopt},
      {"IPv6", "[fd00::2]:9443", "fd00::1", NetworkReach::private_network, false, std::nullopt,
       std::string(kPrivate) + from("fd00::1"), std::nullopt},
      {"IPv6 from IPv4", "[fe80::2]:9443", "192.168.1.5", NetworkReach::link_local, false,
       std::nullopt,
       "Another computer of yours, reachable only on the network this machine is directly "
       "attached to. No service charges, and nothing travels over the Internet." +
           from("192.168.1.5"),
       std::nullopt},
      {"no route", " 10.0.0.5:9443 ", std::nullopt, NetworkReach::private_network, false,
       std::nullopt, std::string(kPrivate) + std::string(kNoRoute), std::nullopt},
      {"loopback", "127.0.0.1:9443", "127.0.0.1", NetworkReach::same_machine, false, true,
       std::string(kSameMachine) + from("127.0.0.1"), kSameMachineCaution},
      {"no port", "10.0.0.5", "10.0.0.1", std::nullopt, false, std::nullopt,
       "This paired computer has no usable address recorded.",
       "This destination cannot be reached until it is paired again."},
      {"a name", "den.local:9443", "10.0.0.1", std::nullopt, false, std::nullopt,
       "This paired computer has no usable address recorded.",
       "This destination cannot be reached until it is paired again."},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each row counts its own lookups.
    int lookups = 0;
    const RouteLookup route = [&](const StoredAddress&) -> std::optional<IpAddress> {
      ++lookups;
      // An empty `local` plays a system without a route to the address; otherwise the text is
      // parsed into the address this computer would send from.
      return c.local ? IpAddress::parse(*c.local) : std::nullopt;
    };
    const DestinationEntryDto dto = describe_entry(session_, host_entry(c.address), route);
    EXPECT_EQ(dto.cost.reach, c.reach) << c.name;
    EXPECT_FALSE(dto.cost.incurs_vendor_charges) << c.name;
    EXPECT_EQ(dto.cost.leaves_local_network, c.leaves) << c.name;
    EXPECT_EQ(dto.cost.same_segment, c.same_segment) << c.name;
    const bool routed = c.reach && c.local;
    EXPECT_EQ(dto.cost.local_address, routed ? std::optional<std::string>(*c.local) : std::nullopt)
        << c.name;
    EXPECT_EQ(dto.cost.summary, c.summary) << c.name;
    EXPECT_EQ(dto.cost.caution, c.caution) << c.name;
    // One lookup serves both the summary and the segment, and an unusable address must not cause
    // any.
    EXPECT_EQ(lookups, c.reach ? 1 : 0) << c.name;
    // The address is shown as stored, untrimmed.
    EXPECT_EQ(std::get<HostLocation>(dto.location).address, c.address) << c.name;
  }
}

TEST_F(DescribeEntry, AFingerprintIsShownInDisplayFormOrAsStored) {
  // Finds no route, since only the fingerprint matters here.
  const RouteLookup none = [](const StoredAddress&) { return std::optional<IpAddress>(); };
  // A pin that can be read is shown in one form, whether it was stored as bare upper-case digits
  // or already grouped with blanks around it. Anything else, such as 63 digits, comes back exactly
  // as stored.
  const struct {
    std::string stored;
    std::string shown;
  } cases[] = {
      {std::string(kPin), std::string(kShownPin)},
      {" " + std::string(kShownPin) + "\n", std::string(kShownPin)},
      {std::string(kPin.substr(1)), std::string(kPin.substr(1))},  // 63 digits
      {"not a pin", "not a pin"},
  };
  for (const auto& c : cases) {
    const DestinationEntryDto dto =
        describe_entry(session_, host_entry("10.0.0.5:9443", c.stored), none);
    EXPECT_EQ(std::get<HostLocation>(dto.location).fingerprint, c.shown) << c.stored;
  }
}

TEST_F(DescribeEntry, AnObjectStoreHasFixedCostsAndNoRoute) {
  const StoredEntry entry{
      "e2", "cloud", ObjectStoreLocation{"bkt", "eu-1", "s3.example", ObjectStoreAddressing::Path},
      "dest-7"};
  // Fails the test if it is called at all, which a lookup that just returned nothing would not
  // reveal.
  const RouteLookup never = [](const StoredAddress&) -> std::optional<IpAddress> {
    ADD_FAILURE() << "an object store asks for no route";
    return std::nullopt;
  };
  const DestinationEntryDto dto = describe_entry(session_, entry, never);
  EXPECT_EQ(records::write_reply(dto),
            R"({"entry_id":"e2","nickname":"cloud","location":{"kind":"object_store",)"
            R"("bucket":"bkt","region":"eu-1","host":"s3.example","addressing":"path"},)"
            R"("cost":{"incurs_vendor_charges":true,"leaves_local_network":true,"reach":null,)"
            R"("local_address":null,"same_segment":null,"summary":"Storage at s3.example )"
            "\u2014"
            R"( a cloud service. It charges for storage and for transfer, and your notes travel )"
            R"(over the Internet to reach it.","caution":null},"credential_state":"not_saved",)"
            R"("cached_destination_id":"dest-7"})");
}

// Each kind reads its own secret: a host's shared secret says nothing of an
// object-store credential under the same id, and the reverse.
TEST_F(DescribeEntry, TheCredentialStateIsWhatTheStoreAnswersForTheEntrysKind) {
  // Both entries share the id "e1", so only their kind can make the answers differ.
  const StoredEntry host = host_entry("10.0.0.5:9443");
  const StoredEntry store{
      "e1", "cloud", ObjectStoreLocation{"b", "r", "h", ObjectStoreAddressing::Path}, std::nullopt};
  DestinationCredentialStore& credentials = session_.credential_store();
  EXPECT_EQ(destination_dispatch::credential_state(credentials, host), CredentialState::NotSaved);
  EXPECT_EQ(destination_dispatch::credential_state(credentials, store), CredentialState::NotSaved);

  const std::uint8_t secret[32] = {1, 2, 3};
  ASSERT_TRUE(credentials.set_host_secret("e1", secret).has_value());
  // After the host secret alone is stored, the object store must still answer NotSaved.
  EXPECT_EQ(destination_dispatch::credential_state(credentials, host), CredentialState::Held);
  EXPECT_EQ(destination_dispatch::credential_state(credentials, store), CredentialState::NotSaved);

  auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret"));
  ASSERT_TRUE(credential.has_value());
  ASSERT_TRUE(credentials.set_object_store_credential("e1", *credential).has_value());
  // Completes the reverse check: the object store turns to Held only once its own credential is
  // written.
  EXPECT_EQ(destination_dispatch::credential_state(credentials, store), CredentialState::Held);

  // A fresh session (no cache) over a store that fails.
  store_->failure = KeyStoreFailureKind::BackendError;
  BackupSession failing("", PassphraseStorePolicy::automatic(), store_);
  // A store that cannot be read must not pass for one that holds nothing, so the state is
  // Unreadable and not NotSaved.
  EXPECT_EQ(destination_dispatch::credential_state(failing.credential_store(), host),
            CredentialState::Unreadable);
  // The same failure seen through describe_entry, which still returns a full description instead
  // of an error. No lookup is passed, and none is needed, as an object store asks for no route.
  EXPECT_EQ(describe_entry(failing, store).credential_state, CredentialState::Unreadable);
}

}  // namespace qm::destination_dispatch_test
