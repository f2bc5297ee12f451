// The connection test of saved object stores against the real store of the
// tests (moto_server over TLS, checking every request's signature).
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-host/backup/destination_dispatch.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_probe_moto_test {

using qm::testing::destination_events;
using qm::testing::MotoStore;

// One row of the table: how the store and credential are set up, and the verdict and audit word
// expected from them.
struct Case {
  std::string name;
  bool bucket_made = true;
  // When false, the saved address points at port 1 in place of the store's port.
  bool listening = true;
  std::optional<std::string> key_id;  // none: no credential stored
  std::string secret;
  std::optional<ObjectStoreProblemKind> problem;  // none: reachable
  // The word expected after "problem=" in the closing audit event; empty for the reachable row,
  // which never reads it.
  std::string audit_word;
};

// A key of a new user of the store's IAM with no policy attached: moto
// checks its signature and then refuses it everything. Made with boto3, as
// the store's administrator would.
std::pair<std::string, std::string> policyless_key() {
  const auto& moto = MotoStore::shared();
  // Reads its inputs from sys.argv and prints two lines, the key id and then the secret, which the
  // code below splits.
  constexpr std::string_view kScript = R"(
import sys, uuid, boto3
iam = boto3.client("iam", endpoint_url="https://127.0.0.1:" + sys.argv[1], verify=sys.argv[2],
                   region_name="us-east-1", aws_access_key_id=sys.argv[3],
                   aws_secret_access_key=sys.argv[4])
name = "no-policy-" + uuid.uuid4().hex[:12]
iam.create_user(UserName=name)
key = iam.create_access_key(UserName=name)["AccessKey"]
print(key["AccessKeyId"])
print(key["SecretAccessKey"])
)";
  // With "python3 -c", sys.argv[0] is "-c", so the port is argv[1], followed by the CA file, the
  // key id and the secret, in the order the script expects.
  const auto run =
      qm::testing::run_program({"python3", "-c", std::string(kScript), std::to_string(moto.port),
                                moto.ca_file.string(), moto.access_key_id, moto.secret_access_key});
  // The first newline parts the key id from the secret; output without one cannot hold both and is
  // treated as a failed run.
  const std::size_t line = run.out.find('\n');
  if (run.status != 0 || line == std::string::npos) {
    throw std::runtime_error("no user was made: " + run.out);
  }
  // The rest still ends with the newline that print added. The loop below strips it, since a
  // secret with an extra character would sign wrongly and give a signature mismatch instead of the
  // access refusal this key is for.
  std::string secret = run.out.substr(line + 1);
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return {run.out.substr(0, line), secret};
}

// Runs the connection test once per row and checks three things against each other: the answer,
// the two audit events and the requests logged by the transport.
TEST(DestinationProbeMoto, EachAnswerOfTheStoreGivesItsVerdict) {
  const auto& moto = MotoStore::shared();
  const auto [denied_key_id, denied_secret] = policyless_key();
  // Each failing row breaks one thing and keeps the rest valid, so the verdict can only come from
  // that one cause. For example, the wrong secret keeps the real key id and an existing bucket.
  const std::vector<Case> cases = {
      {"a good credential", true, true, moto.access_key_id, moto.secret_access_key, std::nullopt,
       ""},
      {"a wrong secret", true, true, moto.access_key_id, "wrong" + moto.secret_access_key,
       ObjectStoreProblemKind::signature_does_not_match, "signature_does_not_match"},
      {"an unknown key id", true, true, "AKIAUNKNOWNUNKNOWN00", moto.secret_access_key,
       ObjectStoreProblemKind::invalid_access_key_id, "invalid_access_key_id"},
      {"a missing bucket", false, true, moto.access_key_id, moto.secret_access_key,
       ObjectStoreProblemKind::no_such_bucket, "no_such_bucket"},
      {"a user without a policy", true, true, denied_key_id, denied_secret,
       ObjectStoreProblemKind::access_denied, "access_denied"},
      {"nothing listening", true, false, moto.access_key_id, moto.secret_access_key,
       ObjectStoreProblemKind::unreachable, "unreachable"},
      {"no credential stored", true, true, std::nullopt, "",
       ObjectStoreProblemKind::credential_missing, "credential_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry and a new bucket for every row, so no credential or bucket of an earlier row
    // can change the verdict.
    qm::testing::RegisteredDestinations saved;
    const std::string bucket = qm::testing::fresh_bucket();
    if (c.bucket_made) qm::testing::create_bucket(bucket);
    // Port 1 on loopback: nothing answers there.
    const std::string address =
        "127.0.0.1:" + std::to_string(c.listening ? moto.port : std::uint16_t{1});
    const std::string id = saved.add(destination::ObjectStoreLocation{bucket, "us-east-1", address,
                                                                      ObjectStoreAddressing::Path});
    // Skipped for the row without a key id, which leaves the entry saved but with no credential.
    if (c.key_id) {
      auto credential = ObjectStoreCredential::create(*c.key_id, SecretBytes::from_text(c.secret));
      ASSERT_TRUE(saved.session().credential_store().set_object_store_credential(id, *credential));
    }

    // Capturing starts only after the destination and credential are saved, so the events counted
    // below are those of the connection test.
    qm::testing::LogCapture log;
    auto answer = test_connection(saved.session(), id, {moto.ca_file, {}});
    // A refusing or silent store is still a successful reply; the problem is carried inside the
    // answer, not as an error.
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->host, address);
    const auto events = destination_events(log);
    // Exactly one intent event and then one outcome event, in that order, whatever the verdict.
    ASSERT_EQ(events.size(), 2u);
    // The run id differs from run to run, so it is read from the first event and then required in
    // the second and in the logged request.
    const std::string run = qm::testing::log_field(events[0], "run_id");
    EXPECT_TRUE(run.starts_with("test-")) << run;
    EXPECT_EQ(events[0], "INFO backup_destination_test_intent run_id=" + run + " entry_id=" + id +
                             " bucket=" + bucket + " host=" + address +
                             " kind=object_store location=" + address + "/" + bucket);
    // The one request went out under the test's run id, or none at all.
    const auto requests = log.lines_with("op=\"backup_transport_");
    // With a credential and a listening store a request must have been logged; with no credential
    // none may be. The row with nothing listening meets neither branch, so its requests are left
    // unchecked.
    if (c.key_id && c.listening) {
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(qm::testing::log_field(requests.front(), "run_id"), run);
    } else if (!c.key_id) {
      EXPECT_TRUE(requests.empty());
    }
    if (!c.problem) {
      EXPECT_TRUE(answer->reachable);
      EXPECT_EQ(answer->message, "The bucket answered and this credential can list it.");
      EXPECT_EQ(events[1], "INFO backup_destination_tested run_id=" + run + " entry_id=" + id +
                               " host=" + address + " reachable=true");
      continue;
    }
    EXPECT_FALSE(answer->reachable);
    ASSERT_TRUE(answer->problem.has_value());
    // The answer's problem is a variant, so its kind is checked before std::get, which would throw
    // on another alternative.
    ASSERT_TRUE(std::holds_alternative<ObjectStoreProblem>(*answer->problem));
    EXPECT_EQ(std::get<ObjectStoreProblem>(*answer->problem).problem, *c.problem);
    // A failed test is logged at WARN, with the audit word and the kind added; a reachable one is
    // INFO and has neither.
    EXPECT_EQ(events[1], "WARN backup_destination_tested run_id=" + run + " entry_id=" + id +
                             " host=" + address + " reachable=false problem=" + c.audit_word +
                             " kind=object_store");
  }
}

}  // namespace qm::destination_dispatch::destination_probe_moto_test
