// One running `quillmark --headless`, called with JSON lines and answered in
// JSON: for process tests that drive commands end to end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "testing/process/program.h"

namespace qm::testing {

class HeadlessProgram {
 public:
  using Json = nlohmann::ordered_json;

  // The program with its application data folder under `data_home`.
  explicit HeadlessProgram(const std::filesystem::path& data_home)
      : child_(start_quillmark({"--headless"}, program_env(data_home))) {}

  // Sends one call without waiting; answers its id.
  int send(const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++last_id_;
    const Json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
    EXPECT_TRUE(child_.write_line(line.dump()));
    return id;
  }
  // The answer line of call `id`; answers read meanwhile are kept.
  Json answer(int id) {
    if (auto it = answers_.find(id); it != answers_.end()) return it->second;
    while (auto text = child_.read_line()) {
      Json line = Json::parse(*text);
      if (!line.contains("id") || !line["id"].is_number_integer()) continue;
      const int got = line["id"].get<int>();
      if (got == id) return line;
      answers_[got] = std::move(line);
    }
    ADD_FAILURE() << "no answer to call " << id;
    return Json();
  }

  // One call and its answer line.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return answer(send(cmd, args));
  }
  // The value of a call expected to succeed, or to fail.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  Json err(const std::string& cmd, const Json& args = Json::object()) {
    Json answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("err")) << cmd << ": " << answer.dump();
    return answer.value("err", Json());
  }

  // Ends the input (as a closed window does) and answers the exit status.
  int finish() { return child_.wait(); }

 private:
  ChildProcess child_;
  int last_id_ = 0;
  std::map<int, Json> answers_;
};

}  // namespace qm::testing
