// Process test of the link command: every row of the link command table
// through the real `quillmark --headless`, each with its reply, the
// "open_link" line of what the opener was handed, and its audit line as the
// day file holds it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/link_open/link_cases.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop {
namespace {

using Json = nlohmann::ordered_json;
using link_dispatch::testing::link_command_cases;
using link_dispatch::testing::LinkCommandCase;

// What one call produced: its answer line and the event lines before it.
struct CallOutput {
  Json answer;
  std::vector<Json> events;
};

// Sends one call and reads up to its answer. The calls go one at a time, so
// every event line read belongs to this call.
CallOutput call(testing::ChildProcess& app, int id, const Json& args) {
  EXPECT_TRUE(
      app.write_line(Json{{"id", id}, {"cmd", "open_external_link"}, {"args", args}}.dump()));
  CallOutput out;
  while (auto text = app.read_line()) {
    Json line = Json::parse(*text);
    if (line.contains("id")) {
      out.answer = std::move(line);
      return out;
    }
    out.events.push_back(std::move(line));
  }
  ADD_FAILURE() << "no answer to call " << id;
  return out;
}

// The audit lines of the link stream, in the order written.
std::vector<std::string> link_audit_lines(const std::string& trail) {
  std::vector<std::string> lines;
  std::istringstream in(trail);
  for (std::string line; std::getline(in, line);) {
    if (line.find("stream=\"quillmark.link_interaction\"") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(LinkHeadlessTest, EachRowGetsItsReplyItsOpenLinkLineAndOneAuditLine) {
  qm::testing::TempDir data;
  testing::ChildProcess app =
      testing::start_quillmark({"--headless"}, testing::program_env(data.path()));
  const std::vector<LinkCommandCase> cases = link_command_cases();
  int id = 0;
  for (const LinkCommandCase& c : cases) {
    SCOPED_TRACE("href: " + c.href);
    if (c.opener_fails) {
      ASSERT_TRUE(app.write_line(R"({"event":"opener","answer":"fail"})"));
    }
    ++id;
    const CallOutput out = call(app, id, {{"href", c.href}});
    const Json expected =
        c.error.empty() ? Json{{"id", id}, {"ok", nullptr}} : Json{{"id", id}, {"err", c.error}};
    EXPECT_EQ(out.answer, expected);
    // The opener is reached only for an allowed target, and reports it
    // whether its answer is success or failure.
    std::vector<Json> opened;
    if (!c.opened.empty()) opened.push_back(Json{{"event", "open_link"}, {"target", c.opened}});
    EXPECT_EQ(out.events, opened);
  }

  // A missing or numeric href fails in taking the arguments: no opening and
  // no audit line.
  const struct {
    Json args;
    std::string error;
  } argument_errors[] = {
      {Json::object(),
       "invalid args `href` for command `open_external_link`: command open_external_link "
       "missing required key href"},
      {{{"href", 5}},
       "invalid args `href` for command `open_external_link`: invalid type: integer `5`, "
       "expected a string"},
  };
  for (const auto& e : argument_errors) {
    ++id;
    const CallOutput out = call(app, id, e.args);
    EXPECT_EQ(out.answer, (Json{{"id", id}, {"err", e.error}})) << e.args;
    EXPECT_TRUE(out.events.empty()) << e.args;
  }
  ASSERT_EQ(app.wait(), 0) << app.stderr_text();

  // One audit line a row, in the order of the calls: the op and its fields,
  // a success at INFO and everything else at WARN.
  const std::vector<std::string> lines = link_audit_lines(testing::audit_trail(data.path()));
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("href: " + cases[i].href);
    EXPECT_EQ(qm::testing::audit_event(lines[i]), cases[i].audit) << lines[i];
    const bool opened = cases[i].error.empty();
    EXPECT_NE(lines[i].find(opened ? " INFO quillmark.audit: " : " WARN quillmark.audit_failed: "),
              std::string::npos)
        << lines[i];
  }
}

// Each opener answer counts for one opening: after a failure the next
// opening succeeds again, and "ok" may be said too.
TEST(LinkHeadlessTest, AnOpenerAnswerCountsForTheNextOpeningOnly) {
  qm::testing::TempDir data;
  testing::ChildProcess app =
      testing::start_quillmark({"--headless"}, testing::program_env(data.path()));
  const Json args = {{"href", "mailto:someone@example.org"}};
  const Json told = {{"event", "open_link"}, {"target", "mailto:someone@example.org"}};
  ASSERT_TRUE(app.write_line(R"({"event":"opener","answer":"fail"})"));
  ASSERT_TRUE(app.write_line(R"({"event":"opener","answer":"ok"})"));
  ASSERT_TRUE(app.write_line(R"({"event":"opener","answer":"fail"})"));
  const std::string replies[] = {"err", "ok", "err", "ok"};
  for (int id = 1; id <= 4; ++id) {
    const CallOutput out = call(app, id, args);
    EXPECT_TRUE(out.answer.contains(replies[id - 1])) << id << ": " << out.answer;
    EXPECT_EQ(out.events, std::vector<Json>{told}) << id;
  }
  ASSERT_EQ(app.wait(), 0) << app.stderr_text();
}

}  // namespace
}  // namespace qm::desktop
