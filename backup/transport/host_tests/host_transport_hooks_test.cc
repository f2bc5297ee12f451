// The host transport against a real quillmark-host of its own whose replies
// a fault plan shapes, with the host's request log as the witness of what
// reached it: retries and pauses, stall limits, the status table, the reply
// records, a cut upload and a cut download, and the identity marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/host_transport.h"
#include "platform/fs.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/streams.h"

namespace qm::backup::host_transport_hooks_test {

using nlohmann::json;
using qm::testing::key_of;
using qm::testing::reason_of;
using std::chrono::milliseconds;

// One host for the suite; each case writes the plan it needs and reads the
// requests it caused from the log.
class HostTransportFaults : public ::testing::Test {
 protected:
  // The plan is written before the host starts, because the host is given its path on the command
  // line. The request log needs no such step here: logged() reads a log that does not exist yet as
  // empty.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<qm::testing::TempDir>();
    write_plan(json{{"rules", json::array()}});
    own_ = std::make_unique<qm::testing::OwnHost>(
        std::vector<std::string>{"--fault-plan", (folder_->path() / "plan.json").string(),
                                 "--request-log", (folder_->path() / "requests.jsonl").string()});
  }
  // The host goes first, since its plan and log lie in the folder that is deleted next.
  static void TearDownTestSuite() {
    own_.reset();
    folder_.reset();
  }
  // Clears the plan the case before left behind and notes how many requests are logged so far,
  // which is where requests() starts for this case.
  void SetUp() override {
    write_plan(json{{"rules", json::array()}});
    seen_ = logged().size();
  }

  // Replaced whole (written aside, then renamed), so the host never reads
  // half a plan.
  static void write_plan(const json& plan) {
    const auto aside = folder_->path() / "plan.next";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the rename moves a complete plan.
    std::ofstream(aside) << plan.dump();
    std::filesystem::rename(aside, folder_->path() / "plan.json");
  }
  static json rule(std::string route, json fields) {
    fields["route"] = std::move(route);
    return fields;
  }
  // A call replaces the whole plan, so a rule from an earlier call is gone unless it is given
  // again.
  static void plan(std::initializer_list<json> rules) { write_plan(json{{"rules", rules}}); }

  // Reads the whole log again on every call, since it grows while the host runs and the host
  // outlives the single case. json::parse throws on a line that is not complete JSON.
  static std::vector<json> logged() {
    std::vector<json> lines;
    std::ifstream in(folder_->path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // The requests since the case began, each "METHOD path status".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    const auto lines = logged();
    for (std::size_t i = seen_; i < lines.size(); ++i) {
      out.push_back(lines[i]["method"].get<std::string>() + " " +
                    lines[i]["path"].get<std::string>() + " " +
                    std::to_string(lines[i]["status"].get<int>()));
    }
    return out;
  }

  // A transport bound to "fault-run", its pauses recorded, its attempts cut
  // short so that a stalled reply times out quickly.
  HostTransport transport(milliseconds attempt = milliseconds(60'000)) {
    HostTiming timing;
    timing.limits.attempt = attempt;
    timing.sleep = pauses_.sleeper();
    return qm::testing::paired_transport(own_->host(), std::move(timing), "fault-run");
  }
  static qm::testing::HostProcess& host() { return own_->host(); }
  static const std::filesystem::path& storage() { return own_->host().start().storage; }

  // gtest builds a new fixture object for each case, so the pauses start empty, while the static
  // folder and host are shared by the suite.
  qm::testing::RecordedPauses pauses_;

 private:
  static inline std::unique_ptr<qm::testing::TempDir> folder_;
  static inline std::unique_ptr<qm::testing::OwnHost> own_;
  std::size_t seen_ = 0;
};

TEST_F(HostTransportFaults, WithNoRunBoundEveryMemberFailsAndNothingIsSent) {
  auto client = transport();
  client.unbind_run();
  const auto key = key_of("unbound/a");
  qm::testing::TestSink sink;
  auto source = qm::testing::TestSource::generated(10);
  const std::string results[] = {
      reason_of(client.get(key)),
      reason_of(client.put(key, qm::testing::byte_span("body"))),
      reason_of(client.head(key)),
      reason_of(client.list("")),
      reason_of(client.delete_object(key)),
      reason_of(client.get_to_sink(key, sink)),
      reason_of(client.put_stream(key, source, 10)),
      reason_of(client.space()),
  };
  for (const auto& result : results) EXPECT_EQ(result, object_interface::kNoRunBound);
  // Nothing may be drawn from the source either: an upload refused for want of a run leaves it
  // whole.
  EXPECT_EQ(source.taken(), 0u);
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(HostTransportFaults, GetRoutesRetry503AndPostRoutesNever) {
  auto client = transport();
  ASSERT_TRUE(client.put(key_of("retry/a"), qm::testing::byte_span("abc")));
  // With count 2 the first two attempts get 503 and the third gets the host's own answer, whose
  // size 3 is the length of "abc".
  plan({rule("/backup/object/head/", {{"count", 2}, {"status", 503}, {"body", "{}"}})});
  qm::testing::LogCapture log;
  auto head = client.head(key_of("retry/a"));
  ASSERT_TRUE(head.has_value()) << head.error().debug();
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->size, 3u);
  // One pause comes before each further attempt, the second twice as long as the first: two
  // failures give 200 and 400 ms, and the success adds none.
  EXPECT_EQ(pauses_.pauses(), (std::vector<milliseconds>{milliseconds(200), milliseconds(400)}));
  EXPECT_EQ(qm::testing::transport_events(log),
            (std::vector<std::string>{"intent 1", "completed 1 503", "intent 2", "completed 2 503",
                                      "intent 3", "completed 3 200"}));
  // The events name the host, the path and the run, never the signature.
  const auto intents = log.lines_with("backup_transport_intent");
  ASSERT_FALSE(intents.empty());
  EXPECT_EQ(qm::testing::log_field(intents[0], "host"), host().address());
  EXPECT_EQ(qm::testing::log_field(intents[0], "key"), "/backup/object/head/retry/a");
  EXPECT_EQ(qm::testing::log_field(intents[0], "run_id"), "fault-run");
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("sig="), std::string::npos) << line;
    EXPECT_EQ(line.find(host().secret_hex()), std::string::npos) << line;
  }

  // The listing is sent by POST. The rule has no count, so a second attempt would get 503 too;
  // what shows that none was made is the single new request in the log and the pause count, still
  // the two of the head call.
  plan({rule("/backup/object/list", {{"status", 503}, {"body", "{}"}})});
  const auto before = requests().size();
  EXPECT_EQ(reason_of(client.list("retry/")), "host_not_a_destination");
  EXPECT_EQ(requests().size(), before + 1);
  EXPECT_EQ(pauses_.pauses().size(), 2u);
}

// The host remembers every nonce it accepted, so a retry that reused its
// first attempt's nonce would be refused 401: a stalled attempt is signed
// and checked before its reply is held back.
TEST_F(HostTransportFaults, StalledAttemptsTimeOutAndAreSignedAfresh) {
  const std::string body = qm::testing::TestSource::generated_text(5'000);
  {
    // The upload uses a transport with the default limit, so that only the downloads are held to
    // 600 ms.
    auto client = transport();
    ASSERT_TRUE(client.put(key_of("stall/a"), qm::testing::byte_span(body)));
  }
  auto client = transport(milliseconds(600));
  // Each stall lasts 2000 ms against a limit of 600, so the first two attempts are given up and
  // the third gets the body.
  plan({rule("/backup/object/get/", {{"count", 2}, {"stall_before_head_ms", 2'000}})});
  auto got = client.get(key_of("stall/a"));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(std::string(got->begin(), got->end()), body);
  EXPECT_EQ(requests().back(), "GET /backup/object/get/stall/a 200");
  EXPECT_EQ(requests().size(), 4u);  // the put, then three attempts

  // Three stalls use up all three attempts, so the call ends in a timeout. The log then holds one
  // put, three attempts of the first get and three of this one: seven.
  plan({rule("/backup/object/get/", {{"count", 3}, {"stall_before_head_ms", 2'000}})});
  EXPECT_EQ(reason_of(client.get(key_of("stall/a"))), "timeout");
  EXPECT_EQ(requests().size(), 7u);
}

// Whatever a download moved before, a pause in its body longer than the
// attempt limit is a stall: the streamed get fails at once, its bytes
// having reached the sink, and the buffered get tries again. A pause
// shorter than the limit is waited out, in one attempt.
TEST_F(HostTransportFaults, APauseInABodyLongerThanTheAttemptLimitIsAStall) {
  // A little over 2 MiB, so that a whole MiB of body has arrived when the
  // host stops halfway through the reply (its head included).
  const std::string body = qm::testing::TestSource::generated_text(2 * 1'048'576 + 8'192);
  {
    auto client = transport();
    ASSERT_TRUE(client.put(key_of("pause/a"), qm::testing::byte_span(body)));
  }
  {
    auto client = transport(milliseconds(600));
    // Two stalls serve two calls: the streamed get meets the first and does not try again, the
    // buffered get meets the second, and its next attempt goes through.
    plan({rule("/backup/object/get/", {{"count", 2}, {"stall_mid_body_ms", 900}})});
    qm::testing::TestSink sink;
    EXPECT_EQ(reason_of(client.get_to_sink(key_of("pause/a"), sink)), "stream_interrupted");
    auto got = client.get(key_of("pause/a"));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->size(), body.size());
    EXPECT_EQ(requests().size(), 4u);  // the put, one streamed attempt, two buffered
  }
  {
    // The pause of 900 ms now lies below the limit of 1500, so one attempt delivers everything.
    // That makes five requests: the four before and this one.
    auto client = transport(milliseconds(1'500));
    plan({rule("/backup/object/get/", {{"count", 1}, {"stall_mid_body_ms", 900}})});
    qm::testing::TestSink sink;
    auto streamed = client.get_to_sink(key_of("pause/a"), sink);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().debug();
    EXPECT_TRUE(sink.bytes() == body);
    EXPECT_EQ(requests().size(), 5u);
  }
}

TEST_F(HostTransportFaults, StatusesBecomeServiceErrors) {
  auto client = transport();
  const std::string missing = R"({"code":"object_missing"})";
  struct Case {
    std::string route;
    int status;
    std::string body;
    std::string member;  // get, delete or head
    std::string expected;
  };
  // For 404 the code decides between a missing object and a missing route, and the body must be
  // one JSON object: white space after it is accepted, an "x" is not. For 507 the figures count
  // only when both are there, so required 4096 without available gives 0 and 0. short_of is passed
  // on for "file_entries" but dropped for "other". An unrecorded pairing is told by its code, and
  // the status then sets out_of_space: true for 507, false for 500.
  const Case cases[] = {
      {"/backup/object/get/", 400, "{}", "get", "host_rejected_request"},
      {"/backup/object/get/", 404, missing, "get",
       "DestinationObjectMissing { key: \"status/x\" }"},
      {"/backup/object/delete/", 404, missing, "delete",
       "DestinationObjectMissing { key: \"status/x\" }"},
      // head names no key: whatever the body, a 404 is a route it lacks.
      {"/backup/object/head/", 404, missing, "head", "host_no_such_route"},
      {"/backup/object/get/", 404, R"({"code":"other"})", "get", "host_no_such_route"},
      {"/backup/object/delete/", 404, R"(["object_missing"])", "delete", "host_no_such_route"},
      {"/backup/object/get/", 404, missing + " ", "get",
       "DestinationObjectMissing { key: \"status/x\" }"},
      {"/backup/object/get/", 404, missing + "x", "get", "host_no_such_route"},
      {"/backup/object/get/", 405, missing, "get", "host_no_such_route"},
      {"/backup/object/get/", 413, "{}", "get",
       "DestinationObjectTooLarge { size: 0, limit: 2147483648 }"},
      {"/backup/object/delete/", 422, "{}", "delete", "host_refused_operation"},
      {"/backup/object/head/", 507, "{}", "head",
       "DestinationInsufficientSpace { required: 0, available: 0 }"},
      // The host's figures where it sends them; a pairing it could not
      // record, as such.
      {"/backup/object/delete/", 507,
       R"({"code":"insufficient_space","required":4096,"available":1024})", "delete",
       "DestinationInsufficientSpace { required: 4096, available: 1024 }"},
      {"/backup/object/delete/", 507,
       R"({"code":"insufficient_space","required":4096,"available":8192,"short_of":"file_entries"})",
       "delete",
       "DestinationInsufficientSpace { required: 4096, available: 8192, short_of: file_entries }"},
      {"/backup/object/delete/", 507,
       R"({"code":"insufficient_space","required":4096,"available":8192,"short_of":"other"})",
       "delete", "DestinationInsufficientSpace { required: 4096, available: 8192 }"},
      {"/backup/object/head/", 507, R"({"code":"insufficient_space","required":4096})", "head",
       "DestinationInsufficientSpace { required: 0, available: 0 }"},
      {"/backup/object/get/", 507, R"({"code":"pairing_not_recorded"})", "get",
       "DestinationPairingNotRecorded { out_of_space: true }"},
      {"/backup/object/get/", 500, R"({"code":"pairing_not_recorded"})", "get",
       "DestinationPairingNotRecorded { out_of_space: false }"},
      {"/backup/object/get/", 500, "{}", "get", "host_failed"},
      {"/backup/object/get/", 418, "{}", "get", "host_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.member + " " + c.body);
    plan({rule(c.route, {{"status", c.status}, {"body", c.body}})});
    const auto key = key_of("status/x");
    // A member that is neither get nor delete falls to head, so a misspelt one in a new row would
    // run head without complaint.
    const std::string got = c.member == "get"      ? reason_of(client.get(key))
                            : c.member == "delete" ? reason_of(client.delete_object(key))
                                                   : reason_of(client.head(key));
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(HostTransportFaults, RepliesAreReadByTheirRecords) {
  auto client = transport();
  // Puts a made-up body behind status 200, so that the status is accepted and just the reading of
  // the reply is tested.
  const auto answer = [&](std::string route, std::string body) {
    plan({rule(std::move(route), {{"status", 200}, {"body", std::move(body)}})});
  };
  const auto key = key_of("replies/x");

  answer("/backup/object/head/", R"({"present":false,"size":12})");
  auto absent = client.head(key);
  ASSERT_TRUE(absent.has_value()) << absent.error().debug();
  EXPECT_EQ(*absent, std::nullopt);
  // The record itself reads, since size is optional there. The transport asks for it once present
  // is true, hence an error of its own instead of "unreadable".
  answer("/backup/object/head/", R"({"present":true})");
  EXPECT_EQ(reason_of(client.head(key)), "host_head_reply_has_no_size");
  // The array gives the members in the record's order: present is true, size is 7, and null stands
  // for no sha256.
  answer("/backup/object/head/", R"([true,7,null])");
  auto array_form = client.head(key);
  ASSERT_TRUE(array_form.has_value() && array_form->has_value());
  EXPECT_EQ(**array_form, (ObjectMeta{"replies/x", std::nullopt, 7}));
  answer("/backup/object/head/", R"({"present":true,"present":true,"size":1})");
  EXPECT_EQ(reason_of(client.head(key)), "host_head_reply_unreadable");

  answer(
      "/backup/object/list",
      R"({"objects":[{"key":"b","size":1,"sha256":"ab"},{"key":"a","size":2},{"key":"a","size":2}]})");
  auto listing = client.list("");
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  // The host's order and duplicates, as they came.
  EXPECT_EQ(*listing, (std::vector<ObjectMeta>{
                          {"b", "ab", 1}, {"a", std::nullopt, 2}, {"a", std::nullopt, 2}}));
  // One bad key refuses the whole listing; the good entry before it is not returned.
  answer("/backup/object/list", R"({"objects":[{"key":"ok","size":1},{"key":"a//b","size":1}]})");
  auto refused = client.list("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<svc_error::DestinationKeyInvalid>()) << refused.error().debug();
  // An empty list is a valid reply, and reason_of gives "success" for a result without an error. A
  // missing objects member is not taken for an empty list, as the next reply shows.
  answer("/backup/object/list", R"({"objects":[]})");
  EXPECT_EQ(reason_of(client.list("")), "success");
  answer("/backup/object/list", R"({"entries":[]})");
  EXPECT_EQ(reason_of(client.list("")), "host_list_reply_unreadable");

  answer("/backup/space", R"({"available":5})");
  auto space = client.space();
  ASSERT_TRUE(space.has_value()) << space.error().debug();
  EXPECT_EQ(*space, (std::pair<std::uint64_t, std::uint64_t>{5, 0}));
  answer("/backup/space", R"({"reserved":5})");
  EXPECT_EQ(reason_of(client.space()), "host_space_reply_unreadable");
  // available is unsigned, so a negative number does not read as its value.
  answer("/backup/space", R"({"available":-1})");
  EXPECT_EQ(reason_of(client.space()), "host_space_reply_unreadable");
}

TEST_F(HostTransportFaults, TheRealSpaceReplyReads) {
  auto client = transport();
  // 67,108,864 bytes are 64 MiB, the amount the host reports as reserved. Of the free space set
  // here that leaves 1000 bytes available.
  plan({rule("/backup/", {{"free_space", 67'108'864 + 1'000}})});
  auto space = client.space();
  ASSERT_TRUE(space.has_value()) << space.error().debug();
  EXPECT_EQ(*space, (std::pair<std::uint64_t, std::uint64_t>{1'000, 67'108'864}));
  // One byte more than is available. The error names 1001 and 1000, so the reserve is not counted
  // as room.
  auto refused = client.put(key_of("space/big"), std::vector<std::uint8_t>(1'001, 'x'));
  EXPECT_EQ(reason_of(refused), "DestinationInsufficientSpace { required: 1001, available: 1000 }");
}

// An upload whose reply never comes (the connection closed on it) asks the
// host's space once, and is out of space only when the host says so.
TEST_F(HostTransportFaults, AnUploadWhoseConnectionBrokeIsToldByTheHostsSpace) {
  struct Case {
    std::string name;
    json space_rule;  // the space route's, beside the put's cut reply
    bool streamed;
    std::string expected;
    std::string space_status;
  };
  const std::string body(2'000, 'u');
  // A null rule leaves the space route to the host's own answer. With 1000 bytes free, far below
  // the 64 MiB margin, available is reported as 0, and the 2000 required are the size of the
  // upload.
  const std::vector<Case> cases = {
      {"a host with room", json(), false, "connection", "200"},
      {"a host below its margin",
       {{"free_space", 1'000}},
       false,
       "DestinationInsufficientSpace { required: 2000, available: 0 }",
       "200"},
      {"a host below its margin, streamed",
       {{"free_space", 1'000}},
       true,
       "DestinationInsufficientSpace { required: 2000, available: 0 }",
       "200"},
      {"a host that does not tell", {{"status", 503}, {"body", "{}"}}, false, "connection", "503"},
  };
  auto client = transport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cut_after 0 closes the connection before any byte of the put's reply, so the client cannot
    // tell from it what became of the upload.
    std::vector<json> rules{rule("/backup/object/put/", {{"cut_after", 0}})};
    if (!c.space_rule.is_null()) rules.push_back(rule("/backup/space", c.space_rule));
    write_plan(json{{"rules", rules}});
    const auto before = requests().size();
    const auto key = key_of("cut/upload");
    auto source = qm::testing::TestSource(body);
    EXPECT_EQ(c.streamed ? reason_of(client.put_stream(key, source, body.size()))
                         : reason_of(client.put(key, qm::testing::byte_span(body))),
              c.expected);
    const auto seen = requests();
    // Two more requests mean that the put was not repeated and the space was asked once, even
    // where that question itself got 503, a status for which the head call above is tried again.
    ASSERT_EQ(seen.size(), before + 2) << "the put, and the space asked once";
    EXPECT_EQ(seen.back(), "GET /backup/space " + c.space_status);
  }
  EXPECT_EQ(pauses_.pauses(), std::vector<milliseconds>{});
}

TEST_F(HostTransportFaults, ADownloadCutAfterSomeBytesIsNotTriedAgain) {
  auto client = transport();
  const std::string body = qm::testing::TestSource::generated_text(200'000);
  ASSERT_TRUE(client.put(key_of("cut/a"), qm::testing::byte_span(body)));
  // The rule has no count, so a second attempt would be cut as well and show up in the log; the
  // single new request proves there was none.
  plan({rule("/backup/object/get/", {{"cut_after", 70'000}})});
  const auto before = requests().size();
  qm::testing::TestSink sink;
  EXPECT_EQ(reason_of(client.get_to_sink(key_of("cut/a"), sink)), "stream_interrupted");
  EXPECT_EQ(requests().size(), before + 1);
  // Part of the object has reached the sink by then. A new attempt would deliver it from the start
  // again, behind the bytes already there.
  EXPECT_GT(sink.bytes().size(), 0u);
  EXPECT_EQ(pauses_.pauses(), std::vector<milliseconds>{});
}

// The marker object as the host keeps it, found in the storage folder (one
// folder per pairing below it).
std::filesystem::path marker_file(const std::filesystem::path& storage) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(storage)) {
    if (entry.path().filename() == DestinationMarker::kObjectKey) return entry.path();
  }
  // When no marker is found the path is empty, and std::filesystem::remove on that removes nothing
  // and does not throw, so the callers need no check.
  return {};
}

TEST_F(HostTransportFaults, OpeningAHostReadsOrWritesItsMarker) {
  const auto& details = host().details();
  const auto open = [&] {
    return HostTransport::ensure_marker(details.address(), details.shared_secret().clone(),
                                        host_tls::pinned_config(details.pin()).value(),
                                        "marker-run");
  };
  std::filesystem::remove(marker_file(storage()));
  const std::string route = "/backup/object/get/.quillmark-backup-destination.json";

  // Creating takes three requests: a get that finds nothing, the put, and a get that reads back
  // what the host now holds. The log check below holds this order in place.
  auto created = open();
  ASSERT_TRUE(created.has_value()) << created.error().debug();
  EXPECT_TRUE(std::holds_alternative<MarkerOutcome::Created>(created->second.value));
  // The opening sends its requests under "marker-run" but hands the transport back with no run
  // bound, so the caller must bind one before using it.
  EXPECT_EQ(created->first.current_run_id(), std::nullopt);
  const std::string id = created->first.destination_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET " + route + " 404",
                            "POST /backup/object/put/.quillmark-backup-destination.json 200",
                            "GET " + route + " 200"}));

  const auto made = requests().size();
  auto existing = open();
  ASSERT_TRUE(existing.has_value()) << existing.error().debug();
  EXPECT_TRUE(std::holds_alternative<MarkerOutcome::Existing>(existing->second.value));
  EXPECT_EQ(existing->first.destination_id(), id);
  EXPECT_EQ(existing->first.current_run_id(), std::nullopt);
  EXPECT_EQ(requests().size(), made + 1);

  // Another client's marker lands between this one's write and its read.
  std::filesystem::remove(marker_file(storage()));
  // The rules answer the route's gets in turn: the first says the object is missing, the second
  // returns the other client's marker. The put between them still goes to the host.
  plan({rule(route, {{"count", 1}, {"status", 404}, {"body", R"({"code":"object_missing"})"}}),
        rule(route, {{"count", 1},
                     {"status", 200},
                     {"body", R"({"format_version":1,"destination_id":"theirs"})"}})});
  auto differs = open();
  ASSERT_TRUE(differs.has_value()) << differs.error().debug();
  const auto* outcome = std::get_if<MarkerOutcome::CreatedButDiffers>(&differs->second.value);
  ASSERT_NE(outcome, nullptr);
  // The marker that was read back wins: the transport takes the id "theirs", and the outcome keeps
  // the id this client had written, so the caller can tell the two apart.
  EXPECT_EQ(differs->first.destination_id(), "theirs");
  EXPECT_EQ(outcome->written.size(), 36u);
  EXPECT_NE(outcome->written, "theirs");

  // The three are refused for different reasons: a newer version, an empty id and an absent one.
  // The last text, {"format_version":1}, is 20 characters long, so the missing field is reported
  // at its closing brace, column 20.
  const std::pair<std::string, std::string> unreadable[] = {
      {R"({"format_version":2,"destination_id":"x"})",
       "DestinationMarkerMalformed { reason: \"marker format_version 2 is newer than this build "
       "supports (1)\" }"},
      {R"({"format_version":1,"destination_id":""})",
       "DestinationMarkerMalformed { reason: \"the marker carries an empty destination id\" }"},
      {R"({"format_version":1})",
       "DestinationMarkerMalformed { reason: \"missing field `destination_id` at line 1 column "
       "20\" }"},
  };
  for (const auto& [marker, expected] : unreadable) {
    SCOPED_TRACE(marker);
    plan({rule(route, {{"status", 200}, {"body", marker}})});
    auto refused = open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), expected);
  }
  // Every request of the openings carried their run.
  for (std::size_t i = 0; i < logged().size(); ++i) {
    if (logged()[i]["path"].get<std::string>().find("destination.json") != std::string::npos) {
      EXPECT_EQ(logged()[i]["run"], "marker-run");
    }
  }
}

TEST_F(HostTransportFaults, AddressesAndKeysTheExchangeRefusesSendNothing) {
  const auto& details = host().details();
  const auto tls = host_tls::pinned_config(details.pin()).value();
  const auto made = [&](std::string address) {
    return HostTransport::create(address, details.shared_secret().clone(), "id", tls);
  };
  // Plain http is refused with an error of its own, while a path after the address, an empty text
  // or a foreign scheme is merely invalid.
  EXPECT_EQ(reason_of(made("http://" + details.address())), "endpoint_insecure");
  EXPECT_EQ(reason_of(made(details.address() + "/backup")), "endpoint_invalid");
  EXPECT_EQ(reason_of(made("")), "endpoint_invalid");
  EXPECT_EQ(reason_of(made("ftp://" + details.address())), "endpoint_invalid");
  auto with_scheme = made("https://" + details.address());
  ASSERT_TRUE(with_scheme.has_value());
  with_scheme->bind_run("scheme-run");
  EXPECT_EQ(reason_of(with_scheme->space()), "success");

  // create takes a host name without complaint; the refusal comes with each call made on the
  // transport, before anything is sent.
  auto named = made("localhost:" + std::to_string(host().port()));
  ASSERT_TRUE(named.has_value()) << named.error().debug();
  named->bind_run("named-run");
  qm::testing::TestSink sink;
  EXPECT_EQ(reason_of(named->get(key_of("a"))), "endpoint_invalid");
  EXPECT_EQ(reason_of(named->get_to_sink(key_of("a"), sink)), "endpoint_invalid");
  EXPECT_EQ(reason_of(named->list("")), "endpoint_invalid");

  auto client = transport();
  // key_of accepts a space in a key, but the exchange does not, so both the upload and the
  // download fail before sending.
  EXPECT_EQ(reason_of(client.put(key_of("with space"), qm::testing::byte_span("x"))),
            "endpoint_invalid");
  EXPECT_EQ(reason_of(client.get(key_of("with space"))), "endpoint_invalid");
  // The one request is the space call made through the https address; the other calls of this case
  // ended before reaching the host.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /backup/space 200"});
}

}  // namespace qm::backup::host_transport_hooks_test
