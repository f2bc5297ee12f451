// The shared host of the CTest fixture "paired_host", reached by the
// outside client (Debian's python3) with the pairing the fixture handed
// over: what one test stores, the next process reads back.
#include "testing/backup/paired_host_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/sha256.h"
#include "testing/backup/python_host_client.h"

namespace qm::host::paired_host_fixture_test {

using nlohmann::json;
using testing::paired_host;
using testing::PythonHostClient;

TEST(PairedHostFixture, PutGetAndListThroughTheFixturesHost) {
  PythonHostClient peer;
  const auto ask = [&](std::string method, std::string path, std::string body = {}) {
    return peer.call(PythonHostClient::request(paired_host(), std::move(method), std::move(path),
                                               std::move(body)));
  };
  // The host outlives this process; keys of its own keep runs apart.
  const std::string prefix = "fixture-" + std::to_string(::getpid()) + "/";

  ASSERT_EQ(ask("POST", "/backup/object/put/" + prefix + "a", "first")["status"], 200);
  ASSERT_EQ(ask("POST", "/backup/object/put/" + prefix + "b", "second")["status"], 200);

  const json got = ask("GET", "/backup/object/get/" + prefix + "a");
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["sha256"], sha256_hex("first"));

  const json listed = ask("POST", "/backup/object/list", json{{"prefix", prefix}}.dump());
  ASSERT_EQ(listed["status"], 200);
  const json objects = json::parse(listed["body"].get<std::string>())["objects"];
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["key"], prefix + "a");
  EXPECT_EQ(objects[1]["key"], prefix + "b");
  EXPECT_EQ(objects[1]["sha256"], sha256_hex("second"));
}

TEST(PairedHostFixture, HandsOverTheHostsPairingInAPrivateFile) {
  const auto& host = paired_host();
  EXPECT_NE(host.port(), 0);
  EXPECT_EQ(host.details().address(), host.address());
  EXPECT_TRUE(std::filesystem::is_directory(host.start().storage));
  EXPECT_EQ(std::filesystem::status(QM_PAIRED_HOST_FIXTURE).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace qm::host::paired_host_fixture_test
