// Process-level test of the managed state through the real program
// (`quillmark --headless`) that needs the test hooks: the fatal lookup of a
// managed type that was never registered.
#include <gtest/gtest.h>

#include <string>

#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop::headless_state_hooks_test {
namespace {

class HeadlessStateHooksTest : public ::testing::Test {
 protected:
  testing::ChildProcess start(std::string hooks) {
    return testing::start_quillmark({"--headless"},
                                    testing::program_env(data_.path(), std::move(hooks)));
  }
  qm::testing::TempDir data_;
};

TEST_F(HeadlessStateHooksTest, LookingUpATypeThatWasNeverRegisteredIsFatalAndNamesIt) {
  const struct {
    const char* type;
    const char* input;  // what makes the program look the type up
  } cases[] = {
      {"DropEventAllowList", R"({"event":"drop","paths":["/"]})"},  // the window-event handler
      {"QuitWatchdog", R"({"id":1,"cmd":"quit_gate_refused"})"},    // a command's shell argument
      {"NotebookHandle", ""},  // the run-event handler at the end of input
  };
  for (const auto& c : cases) {
    auto app = start(std::string("unregistered=") + c.type);
    if (*c.input) {
      ASSERT_TRUE(app.write_line(c.input));
    }
    EXPECT_EQ(app.wait(), 1) << c.type;
    EXPECT_NE(
        app.stderr_text().find(std::string("[quillmark] fatal: managed state lookup of qm::") +
                               c.type + ", a type that was never registered\n"),
        std::string::npos)
        << app.stderr_text();
  }
}

}  // namespace
}  // namespace qm::desktop::headless_state_hooks_test
