// PlannedHost: a quillmark-host of a test's own whose replies a fault plan
// shapes (replaced whole with `plan`) and which logs every request it gets,
// one JSON object per line, read back with `logged`: the witness of what
// reached the host.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/backup/host_destination.h"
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

}  // namespace qm::testing
