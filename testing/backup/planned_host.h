// PlannedHost: a quillmark-host of a test's own whose replies a fault plan
// shapes (replaced whole with `plan`) and which logs every request it gets,
// one JSON object per line, read back with `logged`: the witness of what
// reached the host. SavedPlannedHost: the fixture of the fault cases that
// connect to one saved as a destination.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/backup/host_destination.h"
#include "testing/backup/registered_destination.h"
#include "testing/test_support.h"

namespace qm::testing {

class PlannedHost {
 public:
  PlannedHost()
      : own_(std::vector<std::string>{"--fault-plan", (folder_.path() / "plan.json").string(),
                                      "--request-log",
                                      (folder_.path() / "requests.jsonl").string()}) {}

  HostProcess& host() { return own_.host(); }

  // Replaced whole, so the host never reads half a plan.
  void plan(const nlohmann::json& rules) {
    const auto aside = folder_.path() / "plan.next";
    std::ofstream(aside) << nlohmann::json{{"rules", rules}}.dump();
    std::filesystem::rename(aside, folder_.path() / "plan.json");
  }

  std::vector<nlohmann::json> logged() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(folder_.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

 private:
  TempDir folder_;
  OwnHost own_;
};

// A PlannedHost saved as a destination (id_), its pairing secret stored
// only once a case calls store_secret.
class SavedPlannedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ =
        saved_.add(destination::HostLocation{planned_.host().address(), planned_.host().pin_hex()});
  }
  void store_secret() {
    ASSERT_TRUE(saved_.session().credential_store().set_host_secret(
        id_, planned_.host().details().shared_secret().bytes()));
  }
  void plan(const nlohmann::json& rules) { planned_.plan(rules); }
  std::vector<nlohmann::json> logged() const { return planned_.logged(); }

  PlannedHost planned_;
  RegisteredDestinations saved_;
  std::string id_;
};

}  // namespace qm::testing
