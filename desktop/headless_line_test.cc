/*
 * Checks read_headless_line from text to result, with no shell running. The first test pairs
 * unusable lines with the exact error text, and the others unpack the variant for calls and for
 * events. The test_release flag is off except where its event is meant to be accepted.
 */
#include "desktop/headless_line.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace qm::desktop {
namespace {

struct Refusal {
  std::string line;
  std::string error;
};

TEST(HeadlessLine, LinesItCannotUseAreRefusedWithTheirReason) {
  // The parser's positions count from 1: "nul" breaks off at column 3, its last character, and in
  // the second line the seven-character object and a space put the stray brace at column 9.
  const Refusal cases[] = {
      {"nul", "not a JSON value: EOF while parsing a value at line 1 column 3"},
      {R"({"a":1} {})", "not a JSON value: trailing characters at line 1 column 9"},
      {"[1]", "expected a JSON object"},
      {R"({"id":1})", "expected a \"cmd\" or an \"event\" key"},
      {R"({"cmd":"x"})", "a call needs an \"id\""},
      {R"({"id":1,"cmd":5})", "\"cmd\" must be a string"},
      {R"({"id":1,"cmd":"x","bytes":[1]})", "\"bytes\" must be a string"},
      {R"({"event":"drop"})", "a drop needs \"paths\", a list of strings"},
      {R"({"event":"drop","paths":["/a",1]})", "a drop needs \"paths\", a list of strings"},
      {R"({"event":"drop","paths":["/a","rel"]})",
       "a dropped path is absolute or a file: URI: \"rel\""},
      {R"({"event":"dialog","answer":5})", "a dialog answer is a path or null"},
      {R"({"event":"dialog"})", "a dialog answer is a path or null"},
      {R"({"event":"opener"})", "an opener answer is \"ok\" or \"fail\""},
      {R"({"event":"opener","answer":"FAIL"})", "an opener answer is \"ok\" or \"fail\""},
      {R"({"event":"opener","answer":false})", "an opener answer is \"ok\" or \"fail\""},
      {R"({"event":"test_release"})", "unknown event \"test_release\""},
      {R"({"event":["close"]})", "unknown event [\"close\"]"},
  };
  for (const Refusal& c : cases) {
    const auto read = read_headless_line(c.line, false);
    // Has to be an ASSERT, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(read) << c.line;
    EXPECT_EQ(read.error(), c.error) << c.line;
  }
}

TEST(HeadlessLine, CallsKeepTheirIdTextAndBody) {
  // Two rules in one line: the id may be any JSON value and comes back compact, here without the
  // space after the comma, and of two equal keys the later one wins, so "k" is 2.
  const auto call =
      read_headless_line(R"({"id":[1, "a"],"cmd":"get_node","args":{"k":1,"k":2}})", false);
  ASSERT_TRUE(call);
  const auto& c = std::get<CallLine>(*call);
  EXPECT_EQ(c.id_json, R"([1,"a"])");
  EXPECT_EQ(c.command, "get_node");
  EXPECT_EQ(c.body.arguments().find("k")->as_unsigned(), 2u);

  const auto bytes = read_headless_line(R"({"id":2,"cmd":"add_photo","bytes":"raw"})", false);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::get<CallLine>(*bytes).body.is_bytes());

  // A call without "args" must still offer an object to look arguments up in.
  const auto bare = read_headless_line(R"({"id":3,"cmd":"is_notebook_open"})", false);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(std::get<CallLine>(*bare).body.arguments().is_object());
}

TEST(HeadlessLine, EventsSayWhatToHandOn) {
  // %E9 decodes to the single byte 0xE9, which is not valid UTF-8 on its own. The dropped path
  // keeps that raw byte, while the told line has to fall back to the file: URI. The first path has
  // a space but is valid text, so it is told as it stands.
  const auto drop = read_headless_line(
      R"({"event":"drop","paths":["/tmp/a b.png","file:///tmp/caf%E9.png"]})", false);
  ASSERT_TRUE(drop);
  const auto& d = std::get<DropLine>(*drop);
  ASSERT_EQ(d.drop.paths.size(), 2u);
  EXPECT_EQ(d.drop.paths[1].native(), "/tmp/caf\xE9.png");
  EXPECT_EQ(d.told_line,
            R"({"event":"quillmark:drop","paths":["/tmp/a b.png","file:///tmp/caf%E9.png"]})");

  EXPECT_TRUE(std::holds_alternative<BlankLine>(*read_headless_line(" \t\r", false)));
  EXPECT_TRUE(
      std::holds_alternative<CloseLine>(*read_headless_line(R"({"event":"close"})", false)));
  // The same line is refused in the first test; only the flag differs.
  EXPECT_TRUE(std::holds_alternative<TestReleaseLine>(
      *read_headless_line(R"({"event":"test_release"})", true)));

  EXPECT_TRUE(std::get<OpenerAnswerLine>(
                  *read_headless_line(R"({"event":"opener","answer":"fail"})", false))
                  .fails);
  EXPECT_FALSE(
      std::get<OpenerAnswerLine>(*read_headless_line(R"({"event":"opener","answer":"ok"})", false))
          .fails);

  // A cancelled dialog is a successful read with no item, unlike the missing answer refused above.
  const auto cancelled = read_headless_line(R"({"event":"dialog","answer":null})", false);
  EXPECT_FALSE(std::get<DialogAnswerLine>(*cancelled).item);
  const auto file = read_headless_line(R"({"event":"dialog","answer":"/tmp/x"})", false);
  EXPECT_EQ(*std::get<DialogAnswerLine>(*file).item->path(), "/tmp/x");
  // An https: address is no local file, so it is held as a string. std::get would throw if the
  // location held a path instead.
  const auto remote = read_headless_line(R"({"event":"dialog","answer":"https://h/x"})", false);
  EXPECT_EQ(std::get<std::string>(std::get<DialogAnswerLine>(*remote).item->location),
            "https://h/x");
}

}  // namespace
}  // namespace qm::desktop
