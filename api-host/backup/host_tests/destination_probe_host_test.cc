// The connection test of saved paired hosts against the real quillmark-host
// on loopback, each case with a host of its own.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api-host/backup/destination_dispatch.h"
#include "platform/random.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_probe_host_test {

using qm::testing::destination_events;

// One row of the obstacle table. The obstacle runs once the host is up but before the entry is
// saved, and it gets the pin, the store flag and the secret by reference, so its changes decide
// what this computer saves.
struct Case {
  std::string name;
  // What stands in the way, made on a running host and its saved entry.
  std::function<void(qm::testing::OwnHost&, std::string& pin, bool& store_secret,
                     std::vector<std::uint8_t>& secret)>
      obstacle;
  std::optional<HostProblemKind> problem;  // none: reachable
  // The word expected after "problem=" in the result event. The reachable row leaves it empty, as
  // its branch ends before this is read.
  std::string audit_word;
};

// Runs each row against a fresh host and registry, then checks the answer and the two logged
// events in full. An obstacle is an answer with a problem, not a failed call, so every row expects
// a value.
TEST(DestinationProbeHost, EachObstacleGivesItsProblemAndItsEvent) {
  const std::vector<Case> cases = {
      {"a fresh host without its marker", [](auto&, auto&, auto&, auto&) {}, std::nullopt, ""},
      {"no secret stored", [](auto&, auto&, bool& store, auto&) { store = false; },
       HostProblemKind::not_paired, "not_paired"},
      {"another certificate than the pinned one",
       [](auto&, std::string& pin, auto&, auto&) {
         // Repeats one character 64 times, chosen to differ from the first of the real pin: a pin
         // starting with "a" becomes all "b", any other becomes all "a". The result can therefore
         // never equal the real pin.
         pin = std::string(64, pin[0] == 'a' ? 'b' : 'a');
       },
       HostProblemKind::certificate_not_pinned, "certificate_not_pinned"},
      {"a secret the host no longer holds",
       [](auto&, auto&, auto&, std::vector<std::uint8_t>& secret) { secret[0] ^= 0xff; },
       HostProblemKind::signature_refused, "signature_refused"},
      {"its storage folder gone",
       [](qm::testing::OwnHost& own, auto&, auto&, auto&) {
         // The host keeps running here, so it can still answer; that sets this row apart from the
         // stopped host, which ends as unreachable.
         std::filesystem::remove_all(own.host().start().storage);
       },
       HostProblemKind::not_a_destination, "not_a_destination"},
      {"the host stopped",
       [](qm::testing::OwnHost& own, auto&, auto&, auto&) { own.host().stop(); },
       HostProblemKind::unreachable, "unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop because obstacles do lasting damage, such as a deleted storage folder
    // or a stopped process, that must not reach the next row.
    qm::testing::OwnHost own;
    qm::testing::RegisteredDestinations saved;
    // Read before the obstacle runs, since one row stops the host and the address is still needed
    // for the entry and the expected events.
    const std::string address = own.host().address();
    std::string pin = own.host().pin_hex();
    bool store_secret = true;
    const auto shared = own.host().details().shared_secret().bytes();
    // A copy of its own, so that flipping a byte changes only what this computer stores and the
    // host keeps the original.
    std::vector<std::uint8_t> secret(shared.begin(), shared.end());
    c.obstacle(own, pin, store_secret, secret);
    const std::string id = saved.add(destination::HostLocation{address, pin});
    if (store_secret) {
      ASSERT_TRUE(saved.session().credential_store().set_host_secret(id, secret));
    }

    qm::testing::LogCapture log;
    auto answer = test_connection(saved.session(), id, {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->host, address);
    const auto events = destination_events(log);
    // The intent comes first and the result second. The run id is taken from the first and built
    // into the expected text of the second, so the comparison also proves that both carry the same
    // id.
    ASSERT_EQ(events.size(), 2u);
    const std::string intent = events[0];
    const std::string run = qm::testing::log_field(intent, "run_id");
    EXPECT_TRUE(run.starts_with("test-")) << run;
    EXPECT_EQ(intent, "INFO backup_destination_test_intent run_id=" + run + " entry_id=" + id +
                          " host=" + address + " kind=quillmark_host location=" + address);
    if (!c.problem) {
      EXPECT_TRUE(answer->reachable);
      EXPECT_FALSE(answer->problem.has_value());
      EXPECT_EQ(answer->message, "That computer answered, and this pairing is accepted.");
      EXPECT_EQ(events[1], "INFO backup_destination_tested run_id=" + run + " entry_id=" + id +
                               " host=" + address + " reachable=true");
      // The checks below dereference the expected problem, which this row does not have.
      continue;
    }
    EXPECT_FALSE(answer->reachable);
    ASSERT_TRUE(answer->problem.has_value());
    // Checked first because std::get throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<HostProblem>(*answer->problem));
    EXPECT_EQ(std::get<HostProblem>(*answer->problem).problem, *c.problem);
    EXPECT_EQ(events[1], "WARN backup_destination_tested run_id=" + run + " entry_id=" + id +
                             " host=" + address + " reachable=false problem=" + c.audit_word +
                             " kind=quillmark_host");
  }
}

// The stored secret is the right one and only the all-zero pin is wrong, so the warning comes from
// the certificate alone.
TEST(DestinationProbeHost, TheImpostorWarningIsTheAnswersMessage) {
  qm::testing::OwnHost own;
  qm::testing::RegisteredDestinations saved;
  const std::string id =
      saved.add(destination::HostLocation{own.host().address(), std::string(64, '0')});
  const auto shared = own.host().details().shared_secret().bytes();
  ASSERT_TRUE(saved.session().credential_store().set_host_secret(
      id, std::vector<std::uint8_t>(shared.begin(), shared.end())));
  auto answer = test_connection(saved.session(), id, {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->message.starts_with(
      "Something answered at that address, but it is NOT the computer you paired with"));
}

// The host at the saved address started again, once with a state folder of
// its own (so a certificate of its own) and once with the pairing's secret
// replaced in its state: each is refused for what changed, and only after
// the same host answered the same entry before the change.
TEST(DestinationProbeHost, AHostStartedAgainChangedIsRefusedForWhatChanged) {
  struct Restart {
    std::string name;
    bool fresh_state;  // else: the same state, its pairing secrets replaced
    HostProblemKind problem;
    std::string audit_word;
  };
  const std::vector<Restart> restarts = {
      {"a fresh state folder", true, HostProblemKind::certificate_not_pinned,
       "certificate_not_pinned"},
      {"the pairing's secret replaced", false, HostProblemKind::signature_refused,
       "signature_refused"},
  };
  for (const Restart& r : restarts) {
    SCOPED_TRACE(r.name);
    qm::testing::TempDir folder;
    std::filesystem::create_directories(folder.path() / "storage");
    // Held by pointer so that the first process can be ended in mid-test, before the second takes
    // over its address.
    auto first = std::make_unique<qm::testing::HostProcess>(
        qm::testing::HostStart{folder.path() / "state", folder.path() / "storage", {}});
    const std::string address = first->address();
    qm::testing::RegisteredDestinations saved;
    const std::string id = saved.add(destination::HostLocation{address, first->pin_hex()});
    ASSERT_TRUE(saved.session().credential_store().set_host_secret(
        id, first->details().shared_secret().bytes()));
    // Shows that the entry, pin and secret work beforehand, so the later refusal can only come
    // from the restart's change.
    auto before = test_connection(saved.session(), id, {});
    ASSERT_TRUE(before.has_value() && before->reachable) << r.name;

    first.reset();  // stopped
    std::filesystem::path state = folder.path() / "state";
    if (r.fresh_state) {
      state = folder.path() / "state-2";
    } else {
      // Only the secret files are overwritten. The rest of the state folder stays, so the pin
      // still matches and the refusal falls on the signature.
      for (const auto& file : std::filesystem::directory_iterator(state / "pairings")) {
        if (file.path().extension() != ".secret") continue;
        std::array<std::uint8_t, 32> other{};
        random_bytes(other);
        // The length is passed explicitly because random bytes may include a zero, which would cut
        // a C string short.
        qm::testing::write_text(
            file.path(),
            std::string_view(reinterpret_cast<const char*>(other.data()), other.size()));
      }
    }
    // Listens on the first host's address, because the saved entry still points there; another
    // port would give unreachable instead of the expected refusal.
    qm::testing::HostProcess again({state, folder.path() / "storage", {"--listen", address}});
    ASSERT_EQ(again.address(), address);

    // Starts after the successful test above, whose own events would otherwise add to the two
    // counted here.
    qm::testing::LogCapture log;
    auto answer = test_connection(saved.session(), id, {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(answer->reachable);
    ASSERT_TRUE(answer->problem.has_value());
    EXPECT_EQ(std::get<HostProblem>(*answer->problem).problem, r.problem);
    const auto events = destination_events(log);
    ASSERT_EQ(events.size(), 2u);
    const std::string run = qm::testing::log_field(events[0], "run_id");
    EXPECT_EQ(events[1], "WARN backup_destination_tested run_id=" + run + " entry_id=" + id +
                             " host=" + address + " reachable=false problem=" + r.audit_word +
                             " kind=quillmark_host");
  }
}

}  // namespace qm::destination_dispatch::destination_probe_host_test
