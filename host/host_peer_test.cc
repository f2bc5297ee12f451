// The host against an outside client (Debian's python3, sharing no code
// with ours) over TLS on loopback: the routes, the refusals and the
// statuses, each group of cases against one host start.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "backup/transport/folder_files.h"
#include "platform/fs.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "testing/backup/host_process.h"
#include "testing/backup/python_host_client.h"
#include "testing/owned_temp_names.h"
#include "testing/test_support.h"

namespace qm::host::host_peer_test {

using nlohmann::json;
using testing::HostProcess;
using testing::PythonHostClient;

// The fixture's tests put their objects under key prefixes of their own where a count matters, as
// a listing or a storage scan in one test would also meet what another left on the same host. A
// test that leaves stray files must therefore clear them away itself.
class HostRoutes : public testing::HostSuite {
 protected:
  // Builds the request for the suite's host, then lays `extra` over it field by field, so a case
  // can replace a part of it (body, nonce, path signed) or add an instruction for the peer, such
  // as how much to send.
  json ask(std::string method, std::string path, std::string body = {}, json extra = {}) {
    json line =
        PythonHostClient::request(host(), std::move(method), std::move(path), std::move(body));
    // An `extra` left as {} is a JSON null, not an empty object, and update() throws on a null.
    if (extra.is_object()) line.update(extra);
    return peer_.call(line);
  }
  // Parses without exceptions: a body that is empty, not JSON or not an object gives "", so a test
  // can ask for the code of a reply of whatever shape.
  static std::string code_of(const json& reply) {
    auto body = json::parse(reply.value("body", ""), nullptr, false);
    return body.is_object() ? body.value("code", "") : "";
  }
  PythonHostClient peer_;
};

TEST_F(HostRoutes, ObjectRoutesAnswerAsTheClientReadsThem) {
  // The 0xff byte occurs in no valid UTF-8 text, so this body cannot travel as a JSON string: it
  // goes to the peer as hex, and is compared below by digest and length (17 bytes).
  const std::string body = "a body of bytes\x01\xff";
  ASSERT_EQ(ask("POST", "/backup/object/put/routes/a", "",
                {{"body_hex", to_hex(std::span(reinterpret_cast<const std::uint8_t*>(body.data()),
                                               body.size()))}})["status"],
            200);
  ASSERT_EQ(ask("POST", "/backup/object/put/routes/b/c", "other")["status"], 200);
  // Outside the "routes/" prefix: the listing below must leave it out, so it has two entries and
  // not three.
  ASSERT_EQ(ask("POST", "/backup/object/put/elsewhere", "x")["status"], 200);

  const json got = ask("GET", "/backup/object/get/routes/a");
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["sha256"], sha256_hex(body));
  EXPECT_EQ(got["length"], body.size());

  const json head =
      json::parse(ask("GET", "/backup/object/head/routes/a")["body"].get<std::string>());
  EXPECT_EQ(head["present"], true);
  EXPECT_EQ(head["size"], body.size());
  EXPECT_EQ(head["sha256"], sha256_hex(body));
  // Asking about an absent object is a successful request: head answers 200 with present false,
  // where get and delete answer 404.
  const json absent = ask("GET", "/backup/object/head/routes/none");
  EXPECT_EQ(absent["status"], 200);
  EXPECT_EQ(json::parse(absent["body"].get<std::string>())["present"], false);

  const json listed = ask("POST", "/backup/object/list", R"({"prefix":"routes/"})");
  ASSERT_EQ(listed["status"], 200);
  // The entries are checked by index, so the listing must come in key order, and "routes/b/c"
  // shows that it goes down into nested folders.
  const json objects = json::parse(listed["body"].get<std::string>())["objects"];
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["key"], "routes/a");
  EXPECT_EQ(objects[0]["sha256"], head["sha256"]);
  EXPECT_EQ(objects[0]["size"], body.size());
  EXPECT_EQ(objects[1]["key"], "routes/b/c");
  EXPECT_EQ(objects[1]["sha256"], sha256_hex("other"));

  EXPECT_EQ(ask("POST", "/backup/object/delete/routes/a")["status"], 200);
  // The braces evaluate in order, after the delete above has succeeded: a second delete of the
  // same key is a 404 and not a silent success, and the get agrees with it.
  for (const json& reply :
       {ask("POST", "/backup/object/delete/routes/a"), ask("GET", "/backup/object/get/routes/a")}) {
    EXPECT_EQ(reply["status"], 404);
    EXPECT_EQ(code_of(reply), "object_missing");
  }

  const json space = json::parse(ask("GET", "/backup/space")["body"].get<std::string>());
  // The figure is 64 × 1024 × 1024. The space available depends on the disk the test runs on, so
  // only its type is checked: the parser gives a non-negative integer the unsigned type.
  EXPECT_EQ(space["reserved"], 67'108'864);
  EXPECT_TRUE(space["available"].is_number_unsigned());
}

TEST_F(HostRoutes, RefusedSignaturesStoreNothing) {
  const json first = ask("POST", "/backup/object/put/signed/replayed", "once");
  ASSERT_EQ(first["status"], 200);
  // Takes the 32 characters after the six of "nonce=" from the header that the accepted put was
  // sent with, to be used a second time below.
  const std::string nonce = first["authorization"].get<std::string>().substr(
      first["authorization"].get<std::string>().find("nonce=") + 6, 32);
  struct Case {
    const char* name;
    json extra;
  };
  // Each case spoils one thing in a request that would otherwise be accepted. The secret of 64 hex
  // digits spells 32 bytes, the size of a real one, so it differs in value only. All the cases aim
  // at one key that is never put successfully, so a single head afterwards shows that none of them
  // stored a body.
  const Case cases[] = {
      {"replayed nonce", {{"nonce", nonce}}},
      {"timestamp 301 s old", {{"ts_offset", -301}}},
      {"timestamp 301 s ahead", {{"ts_offset", 301}}},
      {"signed over another path", {{"sign_path", "/backup/object/put/signed/other"}}},
      {"body differs from the signed digest", {{"sign_body", "the body signed"}}},
      {"no authorization", {{"no_auth", true}}},
      {"another secret", {{"secret", std::string(64, 'a')}}},
  };
  for (const Case& c : cases) {
    json reply = ask("POST", "/backup/object/put/signed/refused", "the body sent", c.extra);
    EXPECT_EQ(reply["status"], 401) << c.name;
  }
  const json head = ask("GET", "/backup/object/head/signed/refused");
  EXPECT_EQ(json::parse(head["body"].get<std::string>())["present"], false);
  // Ahead within the window is accepted (behind, the host's start is the
  // bound, see HostPairing).
  EXPECT_EQ(ask("GET", "/backup/space", "", {{"ts_offset", 299}})["status"], 200);
}

TEST_F(HostRoutes, StatusesOfRefusedRequests) {
  struct Case {
    const char* method;
    const char* path;
    json extra;
    int status;
  };
  // A path that matches no route is 404, a known route with the wrong method 405.
  // "/backup/object/get" lacks the slash that begins a key and so is no route, while
  // "/backup/object/put/" is the put route with an empty key, refused as a key with 422, as is one
  // with "..". The length declared for "big" is 2^31 + 1.
  const Case cases[] = {
      {"GET", "/backup/nothing", {}, 404},
      {"GET", "/backup/object/get", {}, 404},
      {"GET", "/backup/object/put/a", {}, 405},
      {"POST", "/backup/space", {}, 405},
      {"POST", "/backup/object/put/a/../b", {}, 422},
      {"POST", "/backup/object/put/", {}, 422},
      {"POST", "/backup/object/put/big", {{"content_length", 2'147'483'649LL}}, 413},
      {"POST", "/backup/object/list", {{"body", "not json"}}, 400},
      {"GET",
       "/backup/space",
       {{"raw", "GET /backup/space HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}},
       400},
      {"GET",
       "/backup/space",
       {{"raw", "GET /backup/space HTTP/1.1\r\nX: " + std::string(17'000, 'x') + "\r\n\r\n"}},
       400},
  };
  for (const Case& c : cases) {
    json reply = ask(c.method, c.path, "", c.extra);
    EXPECT_EQ(reply["status"], c.status) << c.method << " " << c.path << " " << reply.dump();
    // Matters for the 404 cases: an unknown route must not carry the code that tells a client its
    // object is absent.
    EXPECT_NE(code_of(reply), "object_missing") << c.path;
  }
  // 413 came before any body byte: the peer sent none.
  EXPECT_EQ(
      json::parse(ask("GET", "/backup/object/head/big")["body"].get<std::string>())["present"],
      false);
}

// The files below `folder` whose names are temporary ones.
std::vector<std::string> temporary_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Both kinds of name are looked for, and at every depth, since a temporary file lies in the
    // folder of the object it is to become.
    if (name.starts_with(".tmp") || name.starts_with(filesystem::kObjectTempPrefix)) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

TEST_F(HostRoutes, ACutBodyLeavesNoObjectAndNoTemporaryFile) {
  const json cut =
      ask("POST", "/backup/object/put/cut/a", std::string(100'000, 'c'), {{"send", 10'000}});
  // Makes sure that the cut fell inside the body: 10,000 of the 100,000 bytes went out, so the
  // host had begun to receive the put.
  ASSERT_EQ(cut["sent"], 10'000) << cut.dump();
  // The host has dropped the put once it answers the next request on that key.
  json head;
  // The host notices the closed connection in its own time, so the check is repeated, paced by the
  // round trip of each head. Running out of tries is no pass: the expectations after the loop look
  // again.
  for (int i = 0; i < 100; ++i) {
    head = json::parse(ask("GET", "/backup/object/head/cut/a")["body"].get<std::string>());
    if (temporary_files(folder() / "storage").empty()) break;
  }
  EXPECT_EQ(head["present"], false);
  EXPECT_TRUE(temporary_files(folder() / "storage").empty());
}

// A put of the lease sweeps the pairing's folder, its top and the layout's
// folders, of what killed writes of an ended process of this computer
// left; another computer's file stays.
TEST_F(HostRoutes, APutOfTheLeaseSweepsTheStaleTemporaries) {
  ASSERT_EQ(ask("POST", "/backup/object/put/swept/a", "x")["status"], 200);
  std::filesystem::path pairing;
  // The test does not know the pairing's id, so it finds the folder by the object just put: the
  // one below the storage folder that holds "swept".
  for (const auto& entry : std::filesystem::directory_iterator(folder() / "storage")) {
    if (std::filesystem::exists(entry.path() / "swept")) pairing = entry.path();
  }
  // With an empty path the files below would be written relative to the working folder.
  ASSERT_FALSE(pairing.empty());
  const std::string stale = testing::stale_temp_name(filesystem::kObjectTempPrefix);
  const std::string foreign = testing::foreign_temp_name(filesystem::kObjectTempPrefix);
  const std::string deep = "generations/g1/" + stale;
  std::filesystem::create_directories(pairing / "generations/g1");
  // A file that is not temporary, so that g1 is not left empty when its stale file is swept.
  testing::write_text(pairing / "generations/g1/manifest.json", "{}");
  for (const std::string& name : {stale, foreign, deep}) testing::write_text(pairing / name, "");
  // None is ever listed as an object.
  const json listed = json::parse(
      ask("POST", "/backup/object/list", R"({"prefix":""})")["body"].get<std::string>());
  // The prefix is searched for anywhere in the key and not just at its start, because the deep
  // file would be listed as "generations/g1/" and then its name.
  for (const json& object : listed["objects"]) {
    EXPECT_EQ(object["key"].get<std::string>().find(filesystem::kObjectTempPrefix),
              std::string::npos)
        << object.dump();
  }
  // This put sets off the sweep, so the three files have to be in place before it.
  ASSERT_EQ(ask("POST", "/backup/object/put/.lease", R"({"run_id":"r","acquired_at":1})")["status"],
            200);
  EXPECT_FALSE(std::filesystem::exists(pairing / stale));
  EXPECT_FALSE(std::filesystem::exists(pairing / deep));
  EXPECT_TRUE(std::filesystem::exists(pairing / foreign));
  // The sweep rightly leaves this file, so the test removes it: temporary_files() would count it
  // in the cut-body test, which shares the storage folder and expects none.
  std::filesystem::remove(pairing / foreign);
  std::filesystem::remove_all(pairing / "generations");
  EXPECT_EQ(ask("POST", "/backup/object/delete/.lease")["status"], 200);
}

TEST_F(HostRoutes, TwoPutsOfOneKeyAtOnceLeaveOneWholeBody) {
  json first = PythonHostClient::request(host(), "POST", "/backup/object/put/race/a", "a");
  json second = PythonHostClient::request(host(), "POST", "/backup/object/put/race/a", "b");
  // Each body becomes its one letter 4,194,304 times over, long enough for the two puts to
  // overlap.
  first["repeat"] = second["repeat"] = 4 << 20;
  const json results = peer_.call({{"op", "parallel"}, {"requests", {first, second}}})["results"];
  EXPECT_EQ(results[0]["status"], 200);
  EXPECT_EQ(results[1]["status"], 200);
  const json got = ask("GET", "/backup/object/get/race/a");
  // Either put may come last, so either digest will do; a body mixed from both, or a short one,
  // matches neither.
  EXPECT_TRUE(got["sha256"] == sha256_hex(std::string(4 << 20, 'a')) ||
              got["sha256"] == sha256_hex(std::string(4 << 20, 'b')));
  const json head =
      json::parse(ask("GET", "/backup/object/head/race/a")["body"].get<std::string>());
  // The digest that head reports must belong to the body that is served, not to the put that lost.
  EXPECT_EQ(head["sha256"], got["sha256"]);
}

TEST_F(HostRoutes, ASilentClientDelaysNoOtherAndSixtyFourAreAllAnswered) {
  // Stays open until the test ends and never sends a byte, not even the start of a TLS handshake,
  // so the host has this connection waiting all through the requests below.
  UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(host().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  json requests = json::array();
  for (int i = 0; i < 64; ++i) {
    requests.push_back(PythonHostClient::request(
        host(), "POST", "/backup/object/put/many/" + std::to_string(i), std::to_string(i)));
  }
  const json results = peer_.call({{"op", "parallel"}, {"requests", requests}})["results"];
  // Checked first, since the loop below would pass over missing results without a word.
  ASSERT_EQ(results.size(), 64u);
  for (const json& result : results) EXPECT_EQ(result["status"], 200) << result.dump();
}

// ---- groups that need a host of their own -----------------------------------

TEST(HostPeerPairing, TwoCodesSeeOnlyTheirOwnObjectsAndSurviveARestart) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "storage");
  // All four hosts start from this one value, so they share state and storage folders, and what a
  // later one knows of an earlier one it has read from disk.
  const testing::HostStart start{dir / "state", dir / "storage", {}};
  PythonHostClient peer;
  // The stopped process object is kept, as its secret is needed after the second host has started.
  auto first = std::make_unique<HostProcess>(start);
  const json first_client =
      PythonHostClient::request(*first, "POST", "/backup/object/put/mine", "first's");
  // The first signed request to be answered claims the first code, which is why the second start
  // has to show another.
  ASSERT_EQ(peer.call(first_client)["status"], 200);
  const std::string first_pin = first->pin_hex();
  json before = PythonHostClient::request(*first, "GET", "/backup/object/get/mine");
  const json answered = peer.call(before);
  ASSERT_EQ(answered["status"], 200);
  EXPECT_EQ(first->stop(), 0);

  HostProcess second(start);
  EXPECT_EQ(second.pin_hex(), first_pin);
  EXPECT_NE(second.secret_hex(), first->secret_hex()) << "the claimed code is not shown again";
  // The first pairing's secret was kept: its client still reads its object.
  json again = PythonHostClient::request(second, "GET", "/backup/object/get/mine");
  // The request is built for the second host, with its address and its code's secret; only the
  // secret is exchanged for the first client's.
  again["secret"] = first->secret_hex();
  EXPECT_EQ(peer.call(again)["body"], "first's");
  // A request signed before the restart is refused, nonce and all.
  before["address"] = second.address();
  // Sends the old authorization to the new host. Its pairing is still known, so the time of
  // signing is what refuses it: a host started at 12.1 s serves from second 13, and whatever was
  // signed before that is too old.
  before["authorization"] = answered["authorization"];
  EXPECT_EQ(peer.call(before)["status"], 401);
  // The second code's client sees only its own objects.
  const json listed = peer.call(
      PythonHostClient::request(second, "POST", "/backup/object/list", R"({"prefix":""})"));
  EXPECT_EQ(json::parse(listed["body"].get<std::string>())["objects"].size(), 0u);
  EXPECT_EQ(
      peer.call(PythonHostClient::request(second, "GET", "/backup/object/get/mine"))["status"],
      404);
  // The same key as the first client's object: the two lie in different pairing folders, so
  // neither overwrites the other.
  ASSERT_EQ(peer.call(PythonHostClient::request(second, "POST", "/backup/object/put/mine",
                                                "second's"))["status"],
            200);
  EXPECT_EQ(peer.call(again)["body"], "first's");
  // An unclaimed code is shown again at the next start, until it is used.
  second.stop();
  HostProcess third(start);
  // The second code was used by the requests above, so the third start makes a new one. No request
  // is sent to the third host, so its code stays unclaimed and the fourth start must show the
  // same.
  EXPECT_NE(third.secret_hex(), second.secret_hex());
  const std::string unclaimed = third.secret_hex();
  third.stop();
  HostProcess fourth(start);
  EXPECT_EQ(fourth.secret_hex(), unclaimed);
  // Key and secrets are the owner's alone.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "state")) {
    if (entry.path().extension() == ".secret" || entry.path().filename() == "key.pem") {
      // Masked to the permission bits and compared for equality, so a bit too few fails as well as
      // a bit too many.
      EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << entry.path();
    }
  }
}

TEST(HostStorage, AMissingStorageFolderIsAnsweredNotADestination) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "storage");
  HostProcess host({dir / "state", dir / "storage", {}});
  PythonHostClient peer;
  // Shows that the host serves this folder and that "a" exists, so the refusals below come from
  // the rename alone.
  ASSERT_EQ(
      peer.call(PythonHostClient::request(host, "POST", "/backup/object/put/a", "x"))["status"],
      200);
  // Takes the folder from under the running host, as when a drive is unmounted.
  std::filesystem::rename(dir / "storage", dir / "unmounted");
  for (const auto& [method, path] :
       {std::pair{"POST", "/backup/object/put/a"}, std::pair{"GET", "/backup/object/get/a"},
        std::pair{"GET", "/backup/space"}}) {
    const json reply = peer.call(PythonHostClient::request(host, method, path, "x"));
    // A 503 with a code of its own, even for the get: a 404 would tell the client that its object
    // is gone, when only the folder is out of reach.
    EXPECT_EQ(reply["status"], 503) << path;
    EXPECT_EQ(json::parse(reply["body"].get<std::string>())["code"], "host_not_a_destination");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "storage"))
      << "the host never makes its storage folder";
}

// A host that never shows its start lines (here it refuses an option)
// fails the test that started it; what a start would have read is then
// asked for as a test would, and each answer fails the test too, never
// crashing the test program.
TEST(HostStart, AHostThatDoesNotStartFailsTheTestAndEveryAccessorAnswers) {
  testing::TempDir dir;
  ::testing::TestPartResultArray failures;
  // Begins, like `started`, with a value that a failed start must not give, so the checks below
  // prove that the accessors answered.
  std::uint16_t port = 1;
  bool started = true;
  std::string address;
  std::string secret;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // parse_options refuses this option whether it is the last argument (it needs a value) or not
    // (it is unknown), so the program ends before it listens. The failures this causes go to
    // `failures` while the reporter lives; the answers are copied out of the block because
    // expectations made inside it would be intercepted too.
    HostProcess host({.state = dir.path() / "state",
                      .storage = dir.path() / "storage",
                      .options = {"--no-such-option"}});
    port = host.port();
    started = host.started();
    address = host.details().address();
    secret = host.secret_hex();
    (void)host.pin_hex();
    (void)host.log();
  }
  EXPECT_EQ(port, 0);
  EXPECT_FALSE(started);
  EXPECT_EQ(address, "127.0.0.1:0");
  EXPECT_EQ(secret, std::string(32, '0'));
  std::string said;
  // Joins the messages, so that the checks depend neither on how many failures were recorded nor
  // on their order.
  for (int i = 0; i < failures.size(); ++i) said += failures.GetTestPartResult(i).message();
  EXPECT_NE(said.find("did not show its address, pin and code"), std::string::npos) << said;
  EXPECT_NE(said.find("showed no long pairing code"), std::string::npos) << said;
}

}  // namespace qm::host::host_peer_test
