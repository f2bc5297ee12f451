// Test support for the process-level tests of the headless runner itself:
// one running `quillmark --headless` spoken to in raw JSON lines, its calls
// numbered by the test, and every line that is no answer kept in order.
// Every wait is bounded only to turn a hang into a failure
// (testing/process/program.h).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/process/program.h"

namespace qm::testing {

class HeadlessLines {
 public:
  using Json = nlohmann::ordered_json;

  // `unset`: variables removed from the environment besides the test hooks.
  explicit HeadlessLines(const std::map<std::string, std::string>& env,
                         std::vector<std::string> unset = {})
      : child_(start_quillmark({"--headless"}, env, std::move(unset))) {}

  void send(const std::string& line) { ASSERT_TRUE(child_.write_line(line)); }
  void call(int id, const std::string& cmd, const std::string& args = "") {
    send("{\"id\":" + std::to_string(id) + ",\"cmd\":" + Json(cmd).dump() +
         (args.empty() ? "" : ",\"args\":" + args) + "}");
  }

  // The next output line, or nothing at the end of the output.
  std::optional<Json> next() {
    auto line = child_.read_line();
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }

  // The answer line of call `id`; other lines read meanwhile are kept.
  Json answer(int id) {
    if (auto it = answers_.find(id); it != answers_.end()) return it->second;
    while (auto line = next()) {
      if (line->contains("id") && (*line)["id"].is_number_integer()) {
        const int got = (*line)["id"].get<int>();
        answers_[got] = *line;
        if (got == id) return *line;
      } else {
        others_.push_back(*line);
      }
    }
    ADD_FAILURE() << "no answer for call " << id;
    return Json();
  }

  // Closes the input, then collects the rest of the output and the exit status.
  int finish() {
    const int status = child_.wait();
    while (auto line = next()) others_.push_back(*line);
    return status;
  }

  const std::vector<Json>& others() const { return others_; }
  const std::string& stderr_text() const { return child_.stderr_text(); }

 private:
  ChildProcess child_;
  std::map<int, Json> answers_;
  std::vector<Json> others_;
};

}  // namespace qm::testing
