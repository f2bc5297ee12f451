// Test support for the process-level tests of commands: one running
// `quillmark --headless`, called with JSON lines and answered by id, and the
// audit events it wrote. Every wait is bounded only to turn a hang into a
// failure (testing/process/program.h).
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::testing {

// One running `quillmark --headless` with its application data folder (and
// with it the day's audit file) under `data_home`.
class Headless {
 public:
  using Json = nlohmann::ordered_json;

  explicit Headless(const std::filesystem::path& data_home)
      : child_(start_quillmark({"--headless"}, program_env(data_home))) {}
#ifdef QM_TEST_HOOKS
  // The same with the test hooks set to `hooks.setting` (desktop/test_hooks.h),
  // e.g. {"refuse=thread_start"}; only in *_hooks_test.cc files.
  struct Hooks {
    std::string setting;
  };
  Headless(const std::filesystem::path& data_home, Hooks hooks)
      : child_(start_quillmark({"--headless"}, program_env(data_home, std::move(hooks.setting)))) {}
#endif
  // The program started by `launcher` (a program and its arguments, which
  // runs the rest of its command line), e.g. under a resource limit.
  Headless(const std::filesystem::path& data_home, std::vector<std::string> launcher)
      : child_(with_program(std::move(launcher)), program_env(data_home),
               {"QUILLMARK_TEST_HOOKS"}) {}
#ifdef QM_TEST_HOOKS
  // The program started by `launcher` with the test hooks set to
  // `hooks.setting`; only in *_hooks_test.cc files.
  Headless(const std::filesystem::path& data_home, std::vector<std::string> launcher, Hooks hooks)
      : child_(with_program(std::move(launcher)), program_env(data_home, std::move(hooks.setting)),
               {"QUILLMARK_TEST_HOOKS"}) {}
#endif

  // Sends one call without waiting; answers its id.
  int send(const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++last_id_;
    const Json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
    EXPECT_TRUE(child_.write_line(line.dump()));
    return id;
  }
  // The answer line of call `id`, exactly as the program wrote it; lines
  // read meanwhile are kept for their own calls. "" (and a failure of the
  // test) when no answer came.
  std::string answer_line(int id) {
    if (auto it = lines_.find(id); it != lines_.end()) return it->second;
    while (auto text = child_.read_line()) {
      auto line = keep(std::move(*text));
      if (!line) continue;
      if (line->first == id) return std::move(line->second);
      lines_[line->first] = std::move(line->second);
    }
    ADD_FAILURE() << "no answer to call " << id;
    return "";
  }
  // Reads on until standard error holds `text` (such as a pause point's
  // "waiting at <name>"), keeping the answers that come meanwhile for their
  // calls; false, and a failure of the test, when it has not come in 60 s.
  bool await_stderr(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child_.stderr_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "standard error never held: " << text;
        return false;
      }
      if (auto line = child_.read_line(100)) {
        if (auto answer = keep(std::move(*line))) lines_[answer->first] = std::move(answer->second);
      }
    }
    return true;
  }
  // The answer line of call `id`, read as JSON (null when none came).
  Json answer(int id) {
    const std::string line = answer_line(id);
    return line.empty() ? Json() : Json::parse(line);
  }
  // What call `id` was answered, exactly as written: `"ok":<value>` or
  // `"err":<value>`.
  std::string reply_text(int id) {
    const std::string line = answer_line(id);
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    if (!line.starts_with(head) || !line.ends_with('}')) return line;
    return line.substr(head.size(), line.size() - head.size() - 1);
  }

  // Sends one input line that is no call, such as a window event
  // ({"event":"drop","paths":[...]}) or a dialog's answer; the runner acts
  // on it before it reads the next line.
  void event(const Json& line) { EXPECT_TRUE(child_.write_line(line.dump())); }

  // Sends one call and waits for its answer line.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return answer(send(cmd, args));
  }
  // Sends one call and answers its reply_text.
  std::string text(const std::string& cmd, const Json& args = Json::object()) {
    return reply_text(send(cmd, args));
  }
  // The answer's value; a failure of the test when the call was rejected.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  // The rejection's value; a failure of the test when the call succeeded.
  Json err(const std::string& cmd, const Json& args = Json::object()) {
    Json answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("err")) << cmd << ": " << answer.dump();
    return answer.value("err", Json());
  }

  // Ends the input (as a closed window does) and answers the exit status.
  int finish() { return child_.wait(); }
  // What the program wrote on standard error so far (all of it after finish).
  const std::string& stderr_text() const { return child_.stderr_text(); }
  // The running program's process id (its memory, testing/process/memory_scan.h).
  pid_t pid() const { return child_.pid(); }
  // From now on every output line read (answers and event lines) is kept,
  // for the tests that scan all the program said; off by default, since a
  // large answer would be copied.
  void keep_transcript() { keeping_transcript_ = true; }
  const std::string& transcript() const { return transcript_; }

 private:
  // The id of an answer line, which the runner writes first (`{"id":7,...`):
  // read from its head, so that an answer of megabytes is not parsed just
  // to be sorted. Event lines and anything else answer none.
  static std::optional<int> id_of(std::string_view line) {
    constexpr std::string_view head = "{\"id\":";
    if (!line.starts_with(head)) return std::nullopt;
    int id = 0;
    const char* first = line.data() + head.size();
    const auto [end, ec] = std::from_chars(first, line.data() + line.size(), id);
    if (ec != std::errc() || end == first || end == line.data() + line.size()) return std::nullopt;
    return id;
  }

  // An output line read: kept in the transcript when asked; an answer line
  // is handed back with its id, anything else answers none.
  std::optional<std::pair<int, std::string>> keep(std::string line) {
    if (keeping_transcript_) transcript_ += line + "\n";
    const std::optional<int> id = id_of(line);
    if (!id) return std::nullopt;
    return std::pair{*id, std::move(line)};
  }

  static std::vector<std::string> with_program(std::vector<std::string> launcher) {
    launcher.push_back(quillmark_program());
    launcher.push_back("--headless");
    return launcher;
  }

  ChildProcess child_;
  int last_id_ = 0;
  std::map<int, std::string> lines_;  // answer lines read before their turn
  bool keeping_transcript_ = false;
  std::string transcript_;
};

// A reply as Headless::reply_text gives it: `"ok":<value text>`, or
// `"err":` and the message as a JSON string.
inline std::string ok_text(std::string_view value) { return "\"ok\":" + std::string(value); }
inline std::string err_text(std::string_view message) {
  return "\"err\":" + Headless::Json(message).dump();
}
// Call arguments of one `req`.
inline Headless::Json req(const Headless::Json& fields) { return {{"req", fields}}; }

// Opens the notebook at `path`, creating it the first time; answers the id
// of its first root.
inline std::string open_root(Headless& app, const std::filesystem::path& path) {
  const Headless::Json opened = app.ok("open_or_create_notebook", req({{"path", path.string()}}));
  return opened["root_nodes"][0]["id"].get<std::string>();
}

// Adds a node of `kind` ("notebook", "group", "page") named `name` last
// under `parent` through `insert_node`; answers its id.
inline std::string append_node(Headless& app, std::string_view kind, std::string_view parent,
                               std::string_view name) {
  return app.ok("insert_node", req({{"kind", kind},
                                    {"parent_id", parent},
                                    {"name", name},
                                    {"position", {{"type", "append"}}}}))["id"];
}

// How a canvas made by `place_canvas` stands: at (x, 0), 10 by 10.
struct CanvasAt {
  std::string_view kind = "picture";
  int x = 0;
  std::int64_t z_index = 0;
  std::string_view settings = "{}";
};

// Places a canvas on `page` over the blob `source_hash` through
// `create_instance`; answers the reply's value.
inline Headless::Json place_canvas(Headless& app, std::string_view page,
                                   std::string_view source_hash, const CanvasAt& at = {}) {
  return app.ok("create_instance", req({{"page_id", page},
                                        {"kind", at.kind},
                                        {"source_hash", source_hash},
                                        {"x", at.x},
                                        {"y", 0},
                                        {"width", 10},
                                        {"height", 10},
                                        {"z_index", at.z_index},
                                        {"settings", at.settings}}));
}

// The audit events of `area` (its failure target, `area` + "_failed",
// included) that the program wrote under `data_home` so far, as "op fields",
// in order.
inline std::vector<std::string> audit_events(const std::filesystem::path& data_home,
                                             std::string_view area) {
  const std::string target = " " + std::string(area);
  std::vector<std::string> out;
  std::istringstream trail(audit_trail(data_home));
  for (std::string line; std::getline(trail, line);) {
    if (line.find(target) != std::string::npos) out.push_back(audit_event(line));
  }
  return out;
}

// The audit events of `area` from the `n`th on (none when there are not
// that many).
inline std::vector<std::string> audit_events_from(const std::filesystem::path& data_home,
                                                  std::string_view area, std::size_t n) {
  std::vector<std::string> all = audit_events(data_home, area);
  if (n >= all.size()) return {};
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  return all;
}

}  // namespace qm::testing
