// The dispatcher's tests that need the test hooks: blocking closures of the
// table that the hooks abort answer their fallbacks, and a task the hooks
// hold lets others answer first.
#include <gtest/gtest.h>

#include <filesystem>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/notebook_state.h"
#include "api-host/shell_parts.h"
#include "backup/format/backup_session.h"
#include "desktop/command_task.h"
#include "desktop/dispatch.h"
#include "desktop/run.h"
#include "testing/shell/test_shell.h"

namespace qm::desktop::dispatch_hooks_test {
namespace {

using testing::AnswerBox;
using testing::invocation;
using testing::TestShell;

bool answers_true(const UnusedShellArg&) { return true; }

constexpr CommandSpec kHeld =
    command<&answers_true>("answers_on", {kApp}, Pool::Worker, ErrorForm::None);
constexpr CommandSpec kQuick =
    command<&answers_true>("answers_now", {kApp}, Pool::Worker, ErrorForm::None);

TEST(DispatchHooksTest, AbortedBlockingClosuresOfTheTableAnswerTheirFallbacks) {
  TestShell shell;
  App app(shell, TestHooks::parse("abort=list_rollback_files,cancel_backup_encryption"));
  register_managed_state(app);  // the notebook handle list_rollback_files takes
  // The backup parts cancel_backup_encryption takes, as the setup hook makes
  // them.
  app.state().emplace<BackupSession>(std::filesystem::path(), PassphraseStorePolicy::automatic());
  app.state().emplace<BackupCommandParts>(app.get<BackupSession>(), app.get<NotebookHandle>(),
                                          app.app_data_folder(), HttpAgentSeams{});
  AnswerBox backup, cancel;
  invoke_handler(app, invocation("list_rollback_files", "{}", backup));
  invoke_handler(app, invocation("cancel_backup_encryption", "{}", cancel));
  EXPECT_EQ(backup.wait()->json,
            R"({"step":"write","message":"the backup task did not run to completion",)"
            R"("locked_reason":null})");
  EXPECT_TRUE(cancel.wait()->ok);
  EXPECT_EQ(cancel.peek()->json, "null");
}

TEST(DispatchHooksTest, HeldTasksLetOthersAnswerFirst) {
  TestShell shell;
  App app(shell, TestHooks::parse("hold=answers_on"));
  AnswerBox held, quick;
  launch_command_task(app, kHeld, invocation("answers_on", "{}", held));
  launch_command_task(app, kQuick, invocation("answers_now", "{}", quick));
  ASSERT_TRUE(quick.wait().has_value());
  EXPECT_FALSE(held.peek().has_value());
  app.test_hooks()->release();
  EXPECT_EQ(held.wait()->json, "true");
}

}  // namespace
}  // namespace qm::desktop::dispatch_hooks_test
