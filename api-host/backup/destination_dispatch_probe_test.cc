// The connection test of a saved object store against the scripted TLS
// peer, for the refusals the test store never gives: a skewed clock, a
// throttled service, an object too large and a code this version does not
// know.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-host/backup/destination_dispatch.h"
#include "records/reply.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/registered_destination.h"
#include "testing/backup/tls_certificates.h"
#include "testing/backup/tls_peer.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_dispatch_probe_test {

using qm::testing::PeerStep;

// Plays the refusals of an object store to test_connection and checks what comes out at each end:
// the answer, the request sent, the events logged and the JSON reply. Each case scripts a new TLS
// peer and registers it as a saved destination with a credential before the test runs. Peer,
// registry and log capture are made inside the loop, so no case sees another's events or requests.
struct Case {
  std::string code;
  int status;
  ObjectStoreProblemKind problem;
  std::string reply_word;
  std::string audit_word;
  std::string message_start;
};

TEST(DestinationProbeRefusals, EachRefusalOfTheServiceIsNamedForTheUser) {
  // The reply word and the audit word are listed apart because they differ: SlowDown is
  // "throttled" in the reply and "slow_down" in the log. NoSuchThing is a code the classifier does
  // not know, which exercises the fallback.
  const std::vector<Case> cases = {
      {"RequestTimeTooSkewed", 403, ObjectStoreProblemKind::clock_skew, "clock_skew",
       "request_time_too_skewed", "This computer's clock disagrees with the service"},
      {"SlowDown", 503, ObjectStoreProblemKind::throttled, "throttled", "slow_down",
       "The service asked to be tried again later."},
      {"EntityTooLarge", 400, ObjectStoreProblemKind::object_too_large, "object_too_large",
       "entity_too_large", "The service refused an object as too large."},
      {"NoSuchThing", 400, ObjectStoreProblemKind::unrecognised_service_error,
       "unrecognised_service_error", "unrecognised",
       "The service refused the request for a reason this version does not recognise."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string body = "<Error><Code>" + c.code + "</Code></Error>";
    // Enough answers for every attempt of a refusal the transport retries.
    std::vector<PeerStep> script;
    for (int i = 0; i < 3; ++i)
      script.push_back(PeerStep::reply(qm::testing::http_response(c.status, body)));
    qm::testing::ScriptedTlsPeer peer(qm::testing::CertificateKit::shared().leaf(),
                                      std::move(script));
    qm::testing::RegisteredDestinations saved;
    const auto ca_file = saved.app() / "ca.pem";
    qm::testing::CertificateKit::shared().write_ca_file(ca_file);
    // The peer's port is known only once it exists. Path addressing keeps the bucket out of the
    // host name, so the plain loopback address works.
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    const std::string id = saved.add(
        destination::ObjectStoreLocation{"bkt", "us-east-1", address, ObjectStoreAddressing::Path});
    auto credential = ObjectStoreCredential::create("AKIDEXAMPLE", SecretBytes::from_text("s"));
    ASSERT_TRUE(saved.session().credential_store().set_object_store_credential(id, *credential));

    // Started after the setup, so that it captures the probe and not the saving of the
    // destination.
    qm::testing::LogCapture log;
    // The CA file lets the client accept the scripted peer's certificate.
    auto answer = test_connection(saved.session(), id, {ca_file, {}});
    // A refusal must come back as an answer, not an error. A failed ASSERT also ends the loop,
    // leaving later cases unrun.
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(answer->reachable);
    ASSERT_TRUE(answer->problem.has_value());
    EXPECT_EQ(std::get<ObjectStoreProblem>(*answer->problem).problem, c.problem);
    EXPECT_TRUE(answer->message.starts_with(c.message_start)) << answer->message;
    // The one request: a signed listing of at most one key at the bucket's root.
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_EQ(qm::testing::request_target(peer.requests().front().bytes),
              "/bkt?list-type=2&max-keys=1");
    const auto events = qm::testing::destination_events(log);
    // One intent and one outcome event, in that order. The ASSERT also guards the use of events[1]
    // below.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[1].find("WARN backup_destination_tested "), std::string::npos);
    EXPECT_EQ(qm::testing::log_field(events[1], "problem"), c.audit_word);
    const std::string reply = records::write_reply(*answer);
    EXPECT_NE(
        reply.find("\"problem\":{\"kind\":\"object_store\",\"problem\":\"" + c.reply_word + "\"}"),
        std::string::npos)
        << reply;
  }
}

}  // namespace qm::destination_dispatch::destination_dispatch_probe_test
