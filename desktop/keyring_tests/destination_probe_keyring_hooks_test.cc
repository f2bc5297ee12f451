// The connection test and the removal disclosure through the real
// `quillmark --headless`, the saved secrets in a real gnome-keyring: object
// stores at the store of the tests (moto_server, which the program reaches
// through the test hooks' certificate authority) and a paired host at a
// quillmark-host of its own. This program runs only under the Secret Service
// fixture (testing/secret_service/with-secret-service.sh) with the
// object-store fixture, in a build with the test hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "testing/backup/host_destination.h"
#include "testing/backup/moto_destination.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop::destination_probe_keyring_hooks_test {

using Json = nlohmann::ordered_json;
using testing::Headless;

constexpr std::string_view kLifecycle = "quillmark.bundle_lifecycle";

std::filesystem::path registry_file(const std::filesystem::path& data_home) {
  return data_home / "com.kestrelia.quillmark" / "quillmark" / "backup-destinations.json";
}

// The connection-test events the program wrote, as "op fields", in order.
std::vector<std::string> test_events(const std::filesystem::path& data_home) {
  std::vector<std::string> out;
  // The prefix is cut short on purpose of matching both backup_destination_test_intent and
  // backup_destination_tested, so each connection test adds two events here. The saves' events
  // start differently and are dropped.
  for (std::string& event : testing::audit_events(data_home, kLifecycle)) {
    if (event.starts_with("backup_destination_test")) out.push_back(std::move(event));
  }
  return out;
}

// The value of `key` in an event's "key=value" fields.
std::string field(const std::string& event, std::string_view key) {
  // The space in front makes the key match as a whole: asked for "id", the function does not stop
  // at "run_id=". It also relies on the operation's name coming first, so that even the first
  // field has a space before it.
  const std::string head = " " + std::string(key) + "=";
  const std::size_t at = event.find(head);
  if (at == std::string::npos) return "";
  const std::size_t from = at + head.size();
  // In "op run_id=r1 entry_id=e" the key run_id is found at 2, its head is 8 long, so the value
  // starts at 10 and ends at the space at 12: "r1". For the last field there is no such space; the
  // length then comes from npos, and substr stops at the end of the text.
  return event.substr(from, event.find(' ', from) - from);
}

TEST(DestinationProbeKeyring, SavedStoresAreTestedWithTheKeyringsCredential) {
  const auto& moto = testing::MotoStore::shared();
  // The store is shared with other tests, so this one works in a bucket with a name of its own.
  const std::string bucket = testing::fresh_bucket();
  testing::create_bucket(bucket);
  const std::string address = "127.0.0.1:" + std::to_string(moto.port);
  testing::TempDir data;
  Headless app(data.path(), Headless::Hooks{"objectstore_ca=" + moto.ca_file.string()});
  auto save = [&](std::string_view nickname, const std::string& secret) {
    const Json saved = app.ok("save_object_store_destination",
                              testing::req(testing::saved_bucket_fields(nickname, bucket, secret)));
    return saved.value("entry_id", std::string());
  };
  const std::string good = save("good", moto.secret_access_key);
  // Both entries point at the same bucket and differ only in nickname and secret, so a different
  // outcome must come from the secret the program looked up for that entry.
  const std::string wrong = save("wrong", "wrong" + moto.secret_access_key);
  const std::string registry = testing::read_text(registry_file(data.path()));

  const Json disclosed = app.ok("object_store_removal_disclosure", {{"entryId", good}});
  // Json is an ordered_json, whose objects compare equal only with their keys in the same order.
  // The expected fields therefore have to stand in the order in which the program answers them.
  EXPECT_EQ(disclosed, (Json{{"entry_id", good},
                             {"nickname", "good"},
                             {"bucket", address + "/" + bucket},
                             {"credential_state", "held"},
                             {"ever_opened", false}}));
  const Json reached = app.ok("test_registered_connection", {{"entryId", good}});
  EXPECT_EQ(reached, (Json{{"reachable", true},
                           {"host", address},
                           {"problem", nullptr},
                           {"message", "The bucket answered and this credential can list it."}}));
  // A refused connection is still a successful command: `ok` gets an answer, and the failure is
  // told inside it by `reachable` and `problem`.
  const Json refused = app.ok("test_registered_connection", {{"entryId", wrong}});
  EXPECT_EQ(refused["reachable"], false);
  EXPECT_EQ(refused["problem"],
            (Json{{"kind", "object_store"}, {"problem", "signature_does_not_match"}}));
  EXPECT_EQ(app.finish(), 0);

  // Neither the disclosure nor the tests change the registry.
  EXPECT_EQ(testing::read_text(registry_file(data.path())), registry);
  // Two tests give four events: intents at 0 and 2, results at 1 and 3. The run id is read from
  // each intent and expected in the result that follows, which ties the pair together, and the
  // second test must have a run id of its own.
  const auto events = test_events(data.path());
  ASSERT_EQ(events.size(), 4u);
  const std::string run = field(events[0], "run_id");
  EXPECT_EQ(events[1], "backup_destination_tested run_id=" + run + " entry_id=" + good +
                           " host=" + address + " reachable=true");
  const std::string second = field(events[2], "run_id");
  EXPECT_NE(second, run);
  EXPECT_EQ(events[3], "backup_destination_tested run_id=" + second + " entry_id=" + wrong +
                           " host=" + address +
                           " reachable=false problem=signature_does_not_match kind=object_store");
}

TEST(DestinationProbeKeyring, ASavedHostIsReachableUntilItStops) {
  // The test stops its host halfway, so it needs one that no other test uses.
  testing::OwnHost own;
  const std::string address = own.host().address();
  testing::TempDir data;
  Headless app(data.path());
  const Json saved =
      app.ok("save_host_destination",
             testing::req({{"nickname", "den"}, {"pairing_code", own.host().code()}}));
  const std::string id = saved.value("entry_id", std::string());

  // A host has no bucket, so the field `bucket` carries its address.
  const Json disclosed = app.ok("object_store_removal_disclosure", {{"entryId", id}});
  EXPECT_EQ(disclosed, (Json{{"entry_id", id},
                             {"nickname", "den"},
                             {"bucket", address},
                             {"credential_state", "held"},
                             {"ever_opened", false}}));
  const Json reached = app.ok("test_registered_connection", {{"entryId", id}});
  EXPECT_EQ(reached, (Json{{"reachable", true},
                           {"host", address},
                           {"problem", nullptr},
                           {"message", "That computer answered, and this pairing is accepted."}}));
  // Only the host changes between the two tests; the entry and its secret stay as saved. The
  // second answer must therefore speak of reaching the host and not of the pairing.
  own.host().stop();
  const Json stopped = app.ok("test_registered_connection", {{"entryId", id}});
  EXPECT_EQ(stopped["reachable"], false);
  EXPECT_EQ(stopped["problem"], (Json{{"kind", "host"}, {"problem", "unreachable"}}));
  EXPECT_EQ(app.finish(), 0);

  // The run id expected in the first event is read from that same event, so this comparison checks
  // its other fields. The last event takes its run id from the intent before it, which shows that
  // the two belong to one test. The events name the kind quillmark_host where the answer says
  // host.
  const auto events = test_events(data.path());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "backup_destination_test_intent run_id=" + field(events[0], "run_id") +
                           " entry_id=" + id + " host=" + address +
                           " kind=quillmark_host location=" + address);
  EXPECT_EQ(events[3], "backup_destination_tested run_id=" + field(events[2], "run_id") +
                           " entry_id=" + id + " host=" + address +
                           " reachable=false problem=unreachable kind=quillmark_host");
}

}  // namespace qm::desktop::destination_probe_keyring_hooks_test
