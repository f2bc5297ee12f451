// The fault mode of test builds: the plan's rules shape what the real host
// answers, the plan is read again when it changes, and the request log
// keeps one line per request.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/fs.h"
#include "testing/backup/host_process.h"
#include "testing/backup/python_host_client.h"

namespace qm::host::host_fault_hooks_test {

using nlohmann::json;
using testing::HostProcess;
using testing::PythonHostClient;

class HostFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    std::filesystem::create_directories(dir_->path() / "storage");
    write_plan(json{{"rules", json::array()}});
    host_ = std::make_unique<HostProcess>(
        testing::HostStart{dir_->path() / "state",
                           dir_->path() / "storage",
                           {"--fault-plan", (dir_->path() / "plan.json").string(), "--request-log",
                            (dir_->path() / "requests.jsonl").string()}});
  }
  static void TearDownTestSuite() {
    host_.reset();
    dir_.reset();
  }
  // Replaced whole (written aside, then renamed), as a test changes a plan.
  static void write_plan(const json& plan) {
    const auto aside = dir_->path() / "plan.next";
    std::ofstream(aside) << plan.dump();
    std::filesystem::rename(aside, dir_->path() / "plan.json");
  }
  json ask(std::string method, std::string path, std::string body = {}, json extra = {}) {
    json line =
        PythonHostClient::request(*host_, std::move(method), std::move(path), std::move(body));
    if (extra.is_object()) line.update(extra);
    return peer_.call(line);
  }
  // The certificates `openssl s_client` was shown, as PEM.
  static std::vector<std::string> presented() {
    const std::string command =
        "openssl s_client -connect " + host_->address() + " -showcerts </dev/null 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
      ::pclose(pipe);
    }
    std::vector<std::string> out;
    for (auto at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
      const auto end = text.find("-----END CERTIFICATE-----", at);
      out.push_back(text.substr(at, end + 25 - at) + "\n");
    }
    return out;
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::unique_ptr<HostProcess> host_;
  PythonHostClient peer_;
};

TEST_F(HostFaults, FreeSpaceFromThePlanRefusesAPutThatEatsIntoTheMargin) {
  write_plan({{"rules", {{{"route", "/backup/"}, {"free_space", 67'108'864 + 100}}}}});
  const json space = json::parse(ask("GET", "/backup/space")["body"].get<std::string>());
  EXPECT_EQ(space["available"], 100);
  EXPECT_EQ(space["reserved"], 67'108'864);
  json refused = ask("POST", "/backup/object/put/space/a", std::string(101, 'x'));
  EXPECT_EQ(refused["status"], 507);
  EXPECT_EQ(json::parse(refused["body"].get<std::string>()),
            json({{"code", "insufficient_space"}, {"required", 101}, {"available", 100}}));
  EXPECT_EQ(ask("POST", "/backup/object/put/space/a", std::string(100, 'x'))["status"], 200);

  // The control objects are held to the free space alone.
  write_plan({{"rules", {{{"route", "/backup/"}, {"free_space", 100}}}}});
  EXPECT_EQ(ask("POST", "/backup/object/put/.lease", std::string(100, 'l'))["status"], 200);
  EXPECT_EQ(ask("POST", "/backup/object/put/.quillmark-backup-reclaim.json", "{}")["status"], 200);
  refused = ask("POST", "/backup/object/put/.lease", std::string(101, 'l'));
  EXPECT_EQ(json::parse(refused["body"].get<std::string>()),
            json({{"code", "insufficient_space"}, {"required", 101}, {"available", 100}}));
  EXPECT_EQ(ask("POST", "/backup/object/put/space/b", "x")["status"], 507);
}

TEST_F(HostFaults, StatusRulesAreCountedAndThePlanIsReadAgainWhenItChanges) {
  write_plan(
      {{"rules", {{{"route", "/backup/space"}, {"count", 2}, {"status", 503}, {"body", "{}"}}}}});
  EXPECT_EQ(ask("GET", "/backup/space")["status"], 503);
  EXPECT_EQ(ask("GET", "/backup/space")["status"], 503);
  EXPECT_EQ(ask("GET", "/backup/space")["status"], 200);
  write_plan({{"rules", {{{"route", "/backup/space"}, {"status", 504}, {"body", "late"}}}}});
  json reply = ask("GET", "/backup/space");
  EXPECT_EQ(reply["status"], 504);
  EXPECT_EQ(reply["body"], "late");
}

TEST_F(HostFaults, RepliesAreCutStalledOrReplaced) {
  write_plan(json{{"rules", json::array()}});
  ASSERT_EQ(ask("POST", "/backup/object/put/shaped", std::string(1000, 's'))["status"], 200);
  write_plan({{"rules", {{{"route", "/backup/object/get/"}, {"count", 1}, {"cut_after", 100}}}}});
  EXPECT_TRUE(ask("GET", "/backup/object/get/shaped").contains("error"));
  write_plan(
      {{"rules", {{{"route", "/backup/object/get/"}, {"count", 1}, {"stall_mid_body_ms", 1500}}}}});
  EXPECT_TRUE(ask("GET", "/backup/object/get/shaped", "", {{"timeout", 0.5}}).contains("error"));
  write_plan(
      {{"rules", {{{"route", "/backup/space"}, {"count", 1}, {"stall_before_head_ms", 1500}}}}});
  EXPECT_TRUE(ask("GET", "/backup/space", "", {{"timeout", 0.5}}).contains("error"));
  write_plan({{"rules",
               {{{"route", "/backup/space"},
                 {"count", 1},
                 {"raw", "HTTP/1.1 299 Odd\r\nContent-Length: 2\r\n\r\nhi"}}}}});
  json raw = ask("GET", "/backup/space");
  EXPECT_EQ(raw["status"], 299);
  EXPECT_EQ(raw["body"], "hi");
  // Spent rules leave the real replies.
  EXPECT_EQ(ask("GET", "/backup/object/get/shaped")["length"], 1000);
}

TEST_F(HostFaults, CertificateRulesChangeWhatTheNextConnectionPresents) {
  write_plan({{"rules", {{{"certificate", "second"}, {"count", 1}}}}});
  EXPECT_TRUE(ask("GET", "/backup/space").contains("error")) << "another leaf, another pin";
  EXPECT_EQ(ask("GET", "/backup/space")["status"], 200);
  // "own" spends a connection on the host's own leaf, so that the next
  // rule meets the connection after it.
  write_plan(
      {{"rules",
        {{{"certificate", "own"}, {"count", 1}}, {{"certificate", "second"}, {"count", 1}}}}});
  EXPECT_EQ(ask("GET", "/backup/space")["status"], 200);
  EXPECT_TRUE(ask("GET", "/backup/space").contains("error"));
  EXPECT_EQ(ask("GET", "/backup/space")["status"], 200);

  write_plan({{"rules", {{{"certificate", "chained"}, {"count", 1}}}}});
  EXPECT_EQ(presented().size(), 2u);
  EXPECT_EQ(presented().size(), 1u);

  write_plan({{"rules", {{{"certificate", "expired"}, {"count", 1}}}}});
  const auto expired = presented();
  ASSERT_EQ(expired.size(), 1u);
  std::ofstream(dir_->path() / "expired.pem") << expired[0];
  const std::string check = "openssl x509 -noout -checkend 0 -in " +
                            (dir_->path() / "expired.pem").string() + " >/dev/null";
  EXPECT_NE(std::system(check.c_str()), 0) << "the leaf has expired";
}

TEST_F(HostFaults, TheRequestLogHasALinePerRequest) {
  write_plan(json{{"rules", json::array()}});
  ASSERT_EQ(ask("GET", "/backup/object/head/logged", "", {{"run", "run-7"}})["status"], 200);
  const auto text = read_file(dir_->path() / "requests.jsonl");
  ASSERT_TRUE(text);
  const auto last_line = text->substr(text->rfind('\n', text->size() - 2) + 1);
  const json line = json::parse(last_line);
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["path"], "/backup/object/head/logged");
  EXPECT_EQ(line["run"], "run-7");
  EXPECT_EQ(line["status"], 200);
  // The log names no secret: neither the Authorization value nor the code.
  const std::string log = host_->log();
  EXPECT_EQ(log.find("sig="), std::string::npos);
  EXPECT_EQ(log.find(host_->code()), std::string::npos);
  EXPECT_NE(log.find("GET /backup/object/head/logged run-7 200"), std::string::npos);
}

}  // namespace qm::host::host_fault_hooks_test
