#include "desktop/dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "desktop/command_task.h"
#include "desktop/run.h"
#include "desktop/shell_calls.h"
#include "desktop/thread_pool.h"
#include "testing/shell/test_shell.h"
#include "testing/test_support.h"

namespace qm::desktop {
namespace {

using testing::AnswerBox;
using testing::TestShell;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// An application with its managed state registered as the run routine does.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    register_managed_state(app_);
    app_.state().emplace<QuitWatchdog>();
  }

  Answer run(std::string name, std::string_view json) {
    AnswerBox box;
    Invocation invocation = testing::invocation(std::move(name), json, box);
    EXPECT_TRUE(invoke_handler(app_, std::move(invocation)));
    auto answer = box.wait();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Answer{});
  }

  TestShell shell_;
  App app_{shell_};
};

TEST_F(DispatchTest, UnknownNamesAreLeftToTheShellUntouched) {
  for (const char* name :
       {"Get_node", "get_node ", "get-node", "get_nod", "", "__shell.close_window"}) {
    AnswerBox box;
    Invocation invocation = testing::invocation(name, "{}", box);
    EXPECT_FALSE(invoke_handler(app_, std::move(invocation))) << name;
    EXPECT_EQ(invocation.command, name);
    EXPECT_FALSE(invocation.reply.spent());
    std::move(invocation.reply).reject_text(unknown_command_text(invocation.command));
    EXPECT_EQ(box.peek()->json, "\"Command " + std::string(name) + " not found\"");
  }
}

TEST_F(DispatchTest, QuitGateRefusedIsAnsweredOnTheCallingThreadBeforeItReturns) {
  app_.get<QuitWatchdog>().token = 41;
  AnswerBox box;
  // Extra keys, even one named like the shell argument, are ignored.
  EXPECT_TRUE(
      invoke_handler(app_, testing::invocation("quit_gate_refused", R"({"watchdog":7})", box)));
  ASSERT_TRUE(box.peek().has_value());
  EXPECT_TRUE(box.peek()->ok);
  EXPECT_EQ(box.peek()->json, "null");
  EXPECT_EQ(app_.get<QuitWatchdog>().token.load(), 0u);
}

TEST_F(DispatchTest, ServedCommandsAnswerFromTheirHandlers) {
  EXPECT_EQ(run("health_check", R"({"req":{"message":"ping"}})").json,
            R"({"status":"ok","echo":"echo: ping"})");
  EXPECT_EQ(run("is_notebook_open", "{}").json, "false");
  // A `handle` key in the call is never read: the registered handle is used.
  EXPECT_EQ(run("record_shutdown",
                R"({"handle":"x","req":{"flush_ok":true,"failed_stores":0,"timed_out":false}})")
                .json,
            "false");
}

TEST_F(DispatchTest, ArgumentErrorsAreTextsFromTheFirstFailingKey) {
  const struct {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"health_check", "{}",
       "invalid args `req` for command `health_check`: command health_check missing required key "
       "req"},
      {"health_check", R"({"req":{"message":5}})",
       "invalid args `req` for command `health_check`: invalid type: integer `5`, expected a "
       "string"},
      {"record_shutdown", R"({"req":{"flush_ok":true,"failed_stores":-1,"timed_out":false}})",
       "invalid args `req` for command `record_shutdown`: invalid value: integer `-1`, expected "
       "u32"},
      // The passphrase is taken after `req`, so a complete request still fails on it.
      {"confirm_backup_encryption",
       R"({"req":{"destination":{"kind":"path","path":"/b"},"transcribed":"x"}})",
       "invalid args `passphrase` for command `confirm_backup_encryption`: command "
       "confirm_backup_encryption missing required key passphrase"},
      // The backup family's argument errors are plain texts too.
      {"back_up_now", "{}",
       "invalid args `req` for command `back_up_now`: command back_up_now missing required key "
       "req"},
      {"resolve_new_notebook_path", R"({"name":5})",
       "invalid args `root` for command `resolve_new_notebook_path`: command "
       "resolve_new_notebook_path missing required key root"},
      {"open_external_link", R"({"href":5})",
       "invalid args `href` for command `open_external_link`: invalid type: integer `5`, "
       "expected a string"},
      {"get_node", "[]",
       "invalid args `req` for command `get_node`: command get_node missing required key req"},
  };
  for (const auto& c : cases) {
    const Answer answer = run(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.json, records::write_failure(c.error)) << c.command;
  }
}

TEST_F(DispatchTest, BytesPayloadsAreRefusedByTheFirstCallArgument) {
  AnswerBox box;
  invoke_handler(app_, Invocation{"health_check", records::CallBody::bytes(), box.channel(), {}});
  EXPECT_EQ(box.wait()->json,
            "\"invalid args `req` for command `health_check`: command health_check expected a "
            "value for key req but the IPC call used a bytes payload\"");
}

TEST_F(DispatchTest, AnArgumentOfTheWrongTypeIsRefusedBeforeTheHandler) {
  EXPECT_EQ(run("backup_staleness", R"({"destinationPath":3})").json,
            "\"invalid args `destinationPath` for command `backup_staleness`: invalid type: "
            "integer `3`, expected a string\"");
}

// Handlers of test-only entries.
std::atomic<int> handler_runs{0};

std::expected<std::string, std::string> join_names(const std::string& root,
                                                   const std::string& name) {
  ++handler_runs;
  return root + "/" + name + "@" + thread_name();
}

std::expected<void, std::string> always_throws(const UnusedShellArg&) {
  throw std::runtime_error("boom");
}

std::expected<void, BackupCommandError> backup_refusal(const std::string& entry) {
  return std::unexpected(BackupCommandError{BackupErrorStep::destination_locked, entry,
                                            DestinationLockedReason::no_entry});
}

std::expected<void, std::string> throws_after_its_arguments(const UnusedShellArg&) {
  throw std::bad_alloc();
}

constexpr CommandSpec kJoinOnWorker =
    command<&join_names>("join_names", {kRoot, kName}, Pool::Worker, ErrorForm::Text);
constexpr CommandSpec kJoinOnBlocking =
    command<&join_names>("join_names", {kRoot, kName}, Pool::Blocking, ErrorForm::Text);
constexpr CommandSpec kThrows =
    command<&always_throws>("always_throws", {kApp}, Pool::Blocking, ErrorForm::Text);
constexpr CommandSpec kThrowsOnWorker =
    command<&throws_after_its_arguments>("throws_on_worker", {kApp}, Pool::Worker, ErrorForm::Text);
constexpr CommandSpec kBackupRefusal = command<&backup_refusal>(
    "backup_refusal", {kEntryId}, Pool::Blocking, ErrorForm::BackupCommandError);
constexpr CommandSpec kNotYetWithReq =
    unavailable("not_yet_req", {kReq}, Pool::Blocking, ErrorForm::BackupCommandError);
constexpr CommandSpec kNotYetBare =
    unavailable("not_yet_bare", {}, Pool::Blocking, ErrorForm::None);

class TaskTest : public DispatchTest {
 protected:
  Answer launch(const CommandSpec& entry, std::string_view json) {
    AnswerBox box;
    launch_command_task(app_, entry, testing::invocation(std::string(entry.name), json, box));
    auto answer = box.wait();
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(box.deliveries(), 1);
    return answer.value_or(Answer{});
  }
};

TEST_F(TaskTest, WorkRunsWhereTheEntrySays) {
  EXPECT_EQ(launch(kJoinOnWorker, R"({"root":"r","name":"n"})").json, "\"r/n@qm-worker\"");
  EXPECT_EQ(launch(kJoinOnBlocking, R"({"root":"r","name":"n"})").json, "\"r/n@qm-blocking\"");
}

TEST_F(TaskTest, TheFirstFailingArgumentRejectsTheCallAndTheHandlerNeverRuns) {
  handler_runs = 0;
  EXPECT_EQ(launch(kJoinOnBlocking, R"({"root":1})").json,
            "\"invalid args `root` for command `join_names`: invalid type: integer `1`, expected "
            "a string\"");
  EXPECT_EQ(launch(kJoinOnWorker, R"({"root":"r"})").json,
            "\"invalid args `name` for command `join_names`: command join_names missing required "
            "key name\"");
  EXPECT_EQ(handler_runs.load(), 0);
}

TEST_F(TaskTest, CommandsNotAvailableYetSaySoAfterTakingTheirArguments) {
  // A plain text, whatever the entry's error form, a `req` taken or none.
  EXPECT_EQ(launch(kNotYetWithReq, R"({"req":{}})").json,
            "\"command not_yet_req is not available yet\"");
  EXPECT_EQ(launch(kNotYetWithReq, R"({"req":[]})").json,
            "\"command not_yet_req is not available yet\"");
  EXPECT_EQ(launch(kNotYetBare, "{}").json, "\"command not_yet_bare is not available yet\"");
}

TEST_F(TaskTest, FailuresTakeTheFormOfTheEntry) {
  EXPECT_EQ(launch(kBackupRefusal, R"({"entryId":"e1"})").json,
            R"({"step":"destination_locked","message":"e1","locked_reason":"no_entry"})");
  // A blocking closure that throws answers the entry's fallback.
  const Answer thrown = launch(kThrows, "{}");
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.json, "\"the task did not run to completion\"");
}

// Takes the "job_failed" lines of `log` as they are when the answer comes.
class ReportsAtTheAnswer {
 public:
  explicit ReportsAtTheAnswer(const testing::LogCapture& log)
      : state_(std::make_shared<State>(log)) {}

  ReplyChannel channel() { return ReplyChannel(std::make_unique<Sink>(state_)); }
  // The answer and the reports seen as it came; nothing when no answer
  // came within a minute (a guard against a hang, not a timing).
  std::optional<std::pair<Answer, std::vector<std::string>>> wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::minutes(1), [&] { return state_->seen.has_value(); });
    return state_->seen;
  }

 private:
  struct State {
    explicit State(const testing::LogCapture& l) : log(l) {}
    const testing::LogCapture& log;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<Answer, std::vector<std::string>>> seen;
  };
  struct Sink final : ReplySink {
    explicit Sink(std::shared_ptr<State> s) : state(std::move(s)) {}
    void deliver(Answer answer) override {
      auto reports = state->log.lines_with("job_failed");
      std::lock_guard lock(state->mu);
      state->seen.emplace(std::move(answer), std::move(reports));
      state->cv.notify_all();
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

// A task that throws once it has taken its arguments (the answer is then
// the task's to give), on a worker and where its call was read (as the
// headless runner's readers run one): the failure is reported, naming the
// thread's pool, before the call is answered.
TEST_F(TaskTest, AFailedTaskIsReportedBeforeItsCallIsAnswered) {
  const struct {
    const char* where;
    void (*start)(App&, Invocation&&);
    const char* pool;
  } cases[] = {
      {"on a worker",
       [](App& app, Invocation&& call) {
         launch_command_task(app, kThrowsOnWorker, std::move(call));
       },
       "qm-worker"},
      {"where it was read",
       [](App& app, Invocation&& call) {
         run_job("qm-reader", [&] { run_command_here(app, kThrowsOnWorker, std::move(call)); });
       },
       "qm-reader"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    ReportsAtTheAnswer watch(log);
    c.start(app_,
            Invocation{
                "throws_on_worker", records::CallBody::parse("{}").value(), watch.channel(), {}});
    const auto seen = watch.wait();
    ASSERT_TRUE(seen.has_value()) << c.where;
    EXPECT_FALSE(seen->first.ok) << c.where;
    EXPECT_EQ(seen->first.json, "\"the task did not run to completion\"") << c.where;
    ASSERT_EQ(seen->second.size(), 1u) << c.where << ": reported before the answer";
    EXPECT_NE(seen->second[0].find("pool=\"" + std::string(c.pool) + "\""), std::string::npos)
        << seen->second[0];
  }
}

TEST_F(DispatchTest, DropsAreAdmittedOnceAndOtherWindowEventsAreIgnored) {
  qm::testing::TempDir dir;
  qm::testing::write_text(dir / "photo.png", "x");
  qm::testing::LogCapture log;
  DropEventAllowList& list = app_.get<DropEventAllowList>();

  on_window_event(app_, CloseRequestedEvent{});
  on_window_event(app_, OtherWindowEvent{"drag_over"});
  EXPECT_TRUE(list.lock().entries().empty());

  on_window_event(app_, DropEvent{{dir / "photo.png", dir / "gone.png"}});
  const auto canonical = std::filesystem::canonical(dir / "photo.png");
  EXPECT_TRUE(list.take(canonical));
  EXPECT_FALSE(list.take(canonical));
  EXPECT_EQ(log.lines_with("drop_allow_list_canonicalize_failed").size(), 1u);
}

TEST_F(DispatchTest, ExitRecordsTheShutdownOfANotebookLeftOpen) {
  qm::testing::LogCapture log;
  on_run_event(app_, ExitEvent{0});
  EXPECT_TRUE(log.lines_with("app_shutdown").empty());  // nothing open: nothing recorded

  qm::testing::TempDir dir;
  const auto root = dir / "Notes.quillmark";
  std::filesystem::create_directory(root);
  auto bundle = NotebookBundle::create(root);
  ASSERT_TRUE(bundle.has_value());
  *app_.get<NotebookHandle>().active.lock() = std::move(*bundle);
  EXPECT_FALSE(NotebookBundle::open(root).has_value());  // its lock is held
  on_run_event(app_, ReadyEvent{});
  EXPECT_TRUE(app_.get<NotebookHandle>().has_active());

  on_run_event(app_, ExitEvent{0});
  const auto lines = log.lines_with("app_shutdown");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("flush_ok=false failed_stores=0 timed_out=true had_active=true"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(app_.get<NotebookHandle>().has_active());
  EXPECT_TRUE(NotebookBundle::open(root).has_value());  // the lock was released
}

TEST_F(DispatchTest, ShellCallsServeOnlyTheGrantedFacilities) {
  const AppConfig config = build_config(false);
  shell_.answers.push_back(PickedItem{std::filesystem::path("/tmp/a.csv")});
  shell_.answers.push_back(std::nullopt);
  shell_.answers.push_back(PickedItem{std::string("sftp://host/a.csv")});

  AnswerBox picked, cancelled, remote, refused;
  ASSERT_TRUE(handle_shell_call(
      app_, config,
      testing::invocation("__shell.open_dialog",
                          R"({"title":"Pick","filters":[{"name":"Data","extensions":["csv"]}]})",
                          picked)));
  EXPECT_EQ(picked.wait()->json, "\"/tmp/a.csv\"");
  ASSERT_TRUE(
      handle_shell_call(app_, config, testing::invocation("__shell.save_dialog", "{}", cancelled)));
  EXPECT_EQ(cancelled.wait()->json, "null");
  ASSERT_TRUE(
      handle_shell_call(app_, config, testing::invocation("__shell.open_dialog", "{}", remote)));
  EXPECT_EQ(remote.wait()->json, "\"the chosen location is not a local file\"");
  ASSERT_TRUE(handle_shell_call(
      app_, config, testing::invocation("__shell.open_dialog", R"({"filters":3})", refused)));
  EXPECT_EQ(refused.wait()->json, "\"invalid dialog options: \\\"filters\\\" must be a list\"");

  ASSERT_EQ(shell_.requests.size(), 3u);
  EXPECT_EQ(shell_.requests[0].title, "Pick");
  EXPECT_EQ(shell_.requests[0].filters[0].extensions, std::vector<std::string>{"csv"});
  EXPECT_EQ(shell_.requests[1].mode, DialogRequest::Mode::SaveFile);

  AnswerBox closed, other;
  EXPECT_FALSE(
      handle_shell_call(app_, config, testing::invocation("__shell.message", "{}", other)));
  EXPECT_FALSE(handle_shell_call(app_, config, testing::invocation("get_node", "{}", other)));
  ASSERT_TRUE(
      handle_shell_call(app_, config, testing::invocation("__shell.close_window", "{}", closed)));
  EXPECT_EQ(closed.peek()->json, "null");
  EXPECT_TRUE(shell_.closed);
}

}  // namespace
}  // namespace qm::desktop
