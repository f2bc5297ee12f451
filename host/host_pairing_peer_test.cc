// Pairing by short code with the real quillmark-host over TLS on loopback:
// this program's client (host_pairing_short::pair) and an outside side B
// (Debian's python3 with python3-spake2 and PyNaCl, sharing no code with
// ours) pair with a host started with --print-pairing, and a host
// transport built from the pairing they get keeps objects of its own.
#include <gtest/gtest.h>

#include <thread>

#include "backup/objects/errors/destination.h"
#include "backup/transport/host_pairing_channel.h"
#include "backup/transport/host_pairing_short.h"
#include "platform/hex.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/host_process.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/python_host_client.h"
#include "testing/backup/streams.h"
#include "testing/process/program.h"

namespace qm::host::host_pairing_peer_test {

using nlohmann::json;
using testing::bytes_of;
using testing::HostProcess;
using testing::HostStart;
using testing::key_of;
using testing::PythonHostClient;
using testing::reason_of;

// A start offering a short code, in `dir`, with its storage folder made.
HostStart offering(const testing::TempDir& dir, std::vector<std::string> more = {}) {
  std::filesystem::create_directories(dir / "storage");
  more.insert(more.begin(), "--print-pairing");
  return {dir / "state", dir / "storage", std::move(more)};
}

// An unsigned POST, as the pairing routes take them.
json unsigned_post(const HostProcess& host, std::string path, std::string body) {
  return {
      {"address", host.address()}, {"pin", host.pin_hex()},   {"secret", ""},   {"method", "POST"},
      {"path", std::move(path)},   {"body", std::move(body)}, {"no_auth", true}};
}

std::vector<std::string> listed_keys(const SvcResult<std::vector<ObjectMeta>>& listed) {
  std::vector<std::string> keys;
  for (const ObjectMeta& meta : listed.value()) keys.push_back(meta.key);
  return keys;
}

// The host log's request lines end "METHOD PATH - STATUS".
bool logged(const HostProcess& host, const std::string& line) {
  return host.log().find(line + "\n") != std::string::npos;
}

TEST(ShortCodeHost, APairedClientKeepsItsOwnObjectsAndTheCodeServesOnce) {
  testing::TempDir dir;
  const HostStart start = offering(dir);
  auto host = std::make_unique<HostProcess>(start);
  const auto first = host_pairing_short::pair(host->address(), host->code());
  ASSERT_TRUE(first.has_value()) << static_cast<int>(first.error()) << host->log();
  EXPECT_EQ(first->address(), host->address());
  EXPECT_EQ(to_hex(first->pin().bytes), host->pin_hex());
  EXPECT_EQ(first->shared_secret().size(), 32u);

  const HostTransport first_client = testing::paired_transport(*first);
  ASSERT_EQ(reason_of(first_client.put(key_of("notes/a"), testing::byte_span("first's"))),
            "success");
  ASSERT_EQ(reason_of(first_client.put(key_of("notes/b"), testing::byte_span("gone soon"))),
            "success");
  EXPECT_EQ(first_client.get(key_of("notes/a")), bytes_of("first's"));
  EXPECT_EQ(reason_of(first_client.delete_object(key_of("notes/b"))), "success");
  EXPECT_EQ(listed_keys(first_client.list("")), std::vector<std::string>{"notes/a"});

  const auto again = host_pairing_short::pair(host->address(), host->code());
  EXPECT_EQ(again, std::unexpected(PairingFailure::Refused)) << "a code serves one pairing";

  // Another pairing needs another start with --print-pairing; it gets a
  // secret and a folder of its own.
  const std::string first_code = host->code();
  host->stop();
  HostProcess next(start);
  EXPECT_NE(next.code(), first_code);
  const auto second = host_pairing_short::pair(next.address(), next.code());
  ASSERT_TRUE(second.has_value()) << static_cast<int>(second.error()) << next.log();
  EXPECT_FALSE(second->shared_secret() == first->shared_secret());

  // A pairing made by short code went to its client alone, used or not yet:
  // a later start without --print-pairing shows a long code for a new one.
  next.stop();
  HostProcess plain({start.state, start.storage, {}});
  EXPECT_FALSE(plain.details().shared_secret() == second->shared_secret());
  EXPECT_FALSE(plain.details().shared_secret() == first->shared_secret());

  // Every start serves every pairing (at the same address and pin: port 0
  // gave this one another port), each with its own objects.
  const auto at_plain = [&](const PairingDetails& details) {
    return PairingDetails::make(plain.address(), details.pin(), details.shared_secret().clone())
        .value();
  };
  const HostTransport second_client = testing::paired_transport(at_plain(*second));
  EXPECT_TRUE(listed_keys(second_client.list("")).empty());
  const auto missing = second_client.get(key_of("notes/a"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<svc_error::DestinationObjectMissing>()) << missing.error().debug();
  EXPECT_EQ(testing::paired_transport(at_plain(*first)).get(key_of("notes/a")),
            bytes_of("first's"));

  // Codes, keys and secrets go to the terminal only.
  const std::string log = plain.log();  // all three starts: one state folder
  for (const std::string& secret : {first_code, next.code(), to_hex(first->shared_secret().bytes()),
                                    std::string(host_pairing::render_code(*first).text())}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
  EXPECT_NE(log.find("a short pairing code is offered for 10 minutes"), std::string::npos) << log;
  EXPECT_NE(log.find("short-code pairing completed"), std::string::npos) << log;
}

TEST(ShortCodeHost, AnOutsideClientPairsAndOpensTheLongCode) {
  testing::TempDir dir;
  HostProcess host(offering(dir));
  testing::ChildProcess side_b(
      {"/usr/bin/python3",
       (std::filesystem::path(testing::source_dir()) / "testing/backup/peers/pairing_client_b.py")
           .string(),
       host.address(), host.code()},
      {});
  const auto line = side_b.read_line(60'000);
  ASSERT_TRUE(line) << side_b.stderr_text();
  const json answer = json::parse(*line);
  ASSERT_TRUE(answer.contains("long_code")) << answer.dump() << host.log();
  EXPECT_EQ(answer["pin"], host.pin_hex()) << "the pin of the leaf hello was shown";
  const auto details = host_pairing::parse_code(answer["long_code"].get<std::string>());
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->address(), host.address());
  EXPECT_EQ(to_hex(details->pin().bytes), host.pin_hex());
  EXPECT_EQ(reason_of(testing::paired_transport(*details).space()), "success");
}

TEST(ShortCodeHost, AWrongCodeSpendsTheCodeAndAnOldCodeFindsNone) {
  testing::TempDir dir;
  HostProcess host(offering(dir));
  const SecretBytes other = host_pairing_short::new_password();
  const ShortPairingCode wrong = host_pairing_short::render_code(other.bytes().first<5>());
  ASSERT_NE(wrong.text(), host.code());
  EXPECT_EQ(host_pairing_short::pair(host.address(), wrong.text()),
            std::unexpected(PairingFailure::Refused));
  EXPECT_TRUE(logged(host, "POST /pair/confirm - 403")) << host.log();
  EXPECT_EQ(host_pairing_short::pair(host.address(), host.code()),
            std::unexpected(PairingFailure::Refused))
      << "the right code after a wrong one";
  EXPECT_TRUE(logged(host, "POST /pair/hello - 404")) << host.log();

  testing::TempDir short_dir;
  HostProcess brief(offering(short_dir, {"--pairing-ttl", "1"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1'200));
  EXPECT_EQ(host_pairing_short::pair(brief.address(), brief.code()),
            std::unexpected(PairingFailure::Refused));
  EXPECT_TRUE(logged(brief, "POST /pair/hello - 404")) << brief.log();
}

TEST(ShortCodeHost, MalformedRequestsAreRefusedWithoutSpendingTheCode) {
  testing::TempDir dir;
  HostProcess host(offering(dir));
  const std::string point = "42" + std::string(64, '0');
  struct Case {
    const char* name;
    json request;
    int status;
  };
  json get = unsigned_post(host, "/pair/hello", "{}");
  get["method"] = "GET";
  const Case cases[] = {
      {"not JSON", unsigned_post(host, "/pair/hello", "hello"), 400},
      {"repeated member",
       unsigned_post(host, "/pair/hello",
                     R"({"client_msg":")" + point + R"(","client_msg":")" + point + R"("})"),
       400},
      {"bad hex", unsigned_post(host, "/pair/hello", R"({"client_msg":"4x"})"), 400},
      {"confirm bad hex",
       unsigned_post(host, "/pair/confirm", R"({"session_id":"s","client_confirmation":"0"})"),
       400},
      {"unknown session",
       unsigned_post(host, "/pair/confirm", R"({"session_id":"s","client_confirmation":"00"})"),
       404},
      {"over 4 KiB", unsigned_post(host, "/pair/hello", std::string(4097, ' ')), 413},
      {"GET", get, 405},
  };
  PythonHostClient peer;
  for (const Case& c : cases) {
    const json reply = peer.call(c.request);
    EXPECT_EQ(reply["status"], c.status) << c.name << ": " << reply.dump();
  }
  const auto paired = host_pairing_short::pair(host.address(), host.code());
  EXPECT_TRUE(paired.has_value()) << "none of those was a guess";

  // A host started without --print-pairing offers no code.
  testing::TempDir plain_dir;
  std::filesystem::create_directories(plain_dir / "storage");
  HostProcess plain({plain_dir / "state", plain_dir / "storage", {}});
  const SecretBytes password = host_pairing_short::new_password();
  const auto refused = host_pairing_short::pair(
      plain.address(), host_pairing_short::render_code(password.bytes().first<5>()).text());
  EXPECT_EQ(refused, std::unexpected(PairingFailure::Refused));
  EXPECT_TRUE(logged(plain, "POST /pair/hello - 404")) << plain.log();
}

}  // namespace qm::host::host_pairing_peer_test
