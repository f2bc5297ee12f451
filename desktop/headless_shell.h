// The headless shell (`quillmark --headless`): the same run routine, setup
// hook, managed state, dispatcher and exit path as the window, driven by JSON
// lines instead of a web page. It reads one JSON object a line on its input
// and writes one JSON object a line on its output:
//
//   in   {"id": X, "cmd": "name", "args": {...}}   a call; "args" absent = {}
//        {"id": X, "cmd": "name", "bytes": "text"} a call with a raw-bytes payload
//        {"event": "drop", "paths": ["/a", ...]}   files dropped on the window
//        {"event": "close"}                         the window's close request
//        {"event": "dialog", "answer": "/path"}     answer of the next file dialog
//        {"event": "dialog", "answer": null}        ... cancelled
//        {"event": "opener", "answer": "fail"}      the next link opening fails
//        {"event": "opener", "answer": "ok"}        ... succeeds (as it does
//                                                   when no answer is queued)
//   A path is absolute, or a file: URI for a name that is not UTF-8
//   ("file:///tmp/caf%E9.png"); outputs write paths the same way (platform/path_text.h).
//   out  {"id": X, "ok": value} | {"id": X, "err": value}   in the order answered
//        {"event": "quillmark:drop", "paths": [...]}       what a page would be told
//        {"event": "quillmark:close-requested"}
//        {"event": "dialog_shown", "mode": ..., "filters": [...]}
//        {"event": "open_link", "target": "..."}    a link handed to the opener
//        {"line": N, "error": "..."}                 a line that could not be used
//   A line longer than 64 MiB is not read: its bytes are passed over up to
//   its end and its number is answered with an error (input_lines.h).
//
// The link opener starts no program: each target handed to it (as the link
// policy allowed it, a share path as written) is reported by an "open_link"
// line, written before the call's answer and whatever the opening's answer,
// so a test sees both what was handed over and how the call went.
//
// The end of the input ends the loop like closing the window, once every call
// read has been answered; open file dialogs are then cancelled.
//
// The lines are acted on in the order read, by the thread that reads them.
// The readers take turns (reader_turns.h): the one thread that leads reads
// the input and acts on its lines; a call the dispatcher may start from any
// thread it runs itself, and reads on once the call has answered, so that a
// short call costs one wake-up, the reader's, as a pipe round trip does, and
// runs where the call before it left the notebook's pages in the
// processor's caches. A call that outlasts the hand-off loses the lead to a
// waiting reader, which reads on meanwhile: a long call keeps the next line
// waiting that long at most, and never wakes a reader when it ends sooner.
// When the most readers are busy with calls, a call goes to the workers
// instead. A call whose task throws is answered "the task did not run to
// completion" as on a worker, and its reader goes on. What must happen on
// the main thread (a main-thread command, a shell call, a window event) is
// run by the main loop while the leader waits, so that it is done before
// anything a later line starts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/headless_line.h"
#include "desktop/input_lines.h"
#include "desktop/reader_turns.h"
#include "desktop/shell.h"
#include "desktop/test_hooks.h"

namespace qm::desktop {

class HeadlessShell final : public Shell {
 public:
  // Reads `in_fd`, writes `out_fd` (neither is closed). `hooks` (may be
  // null) must outlive the shell; with them, the input event
  // {"event":"test_release"} releases held commands.
  HeadlessShell(int in_fd, int out_fd, TestHooks* hooks = nullptr);
  ~HeadlessShell() override;

  std::expected<void, std::string> build(const AppConfig& config) override;
  int run(ShellHandlers handlers) override;
  void close_window() override;
  void post(std::move_only_function<void()> fn) override;
  std::optional<PickedItem> run_dialog(const DialogRequest& request) override;
  std::expected<void, std::string> open(std::string_view target) override;

  // Called by the reply channels of this shell's calls, on the thread that
  // answers: the line goes out at once, and the call is counted as answered.
  void write_answer(const std::string& id_json, const Answer& answer);

 private:
  // What a reader does while it leads (ReaderTurns::Lead): reads and acts
  // on lines until the lead went to another reader while a call ran here
  // (true) or the reading is over (false).
  bool lead();
  // The next line of the input, or none once it has ended or the shell is
  // going away (`*ended` then says which). Leader only.
  std::optional<InputLines::Line> next_line(bool* ended);
  void end_reading();
  // True when the call was run on this thread, the lead handed on.
  bool handle_line(std::string& line, std::size_t number);
  void act_on(BlankLine& blank);
  bool act_on(CallLine& call);
  void act_on(DropLine& drop);
  void act_on(CloseLine& close);
  void act_on(DialogAnswerLine& answer);
  void act_on(OpenerAnswerLine& answer);
  void act_on(TestReleaseLine& release);
  void end_input();
  // Counts a call read as outstanding; false (the call is dropped) once the
  // loop has ended.
  bool count_call();
  // Runs `fn` on the main loop and waits until it has run, or until the loop
  // has ended without running it.
  void on_main(std::move_only_function<void()> fn);
  void write_line(std::string_view line) { write_line({line}); }
  // The pieces one after another and a line feed, written straight from
  // where they lie (an answer can be megabytes long), whole, from any
  // thread.
  void write_line(std::initializer_list<std::string_view> pieces);
  void write_error(std::size_t number, const std::string& text);
  bool should_stop() const;  // mu_ held
  void close_dialogs();
  bool next_opening_fails();

  std::mutex out_mu_;  // one line written at a time

  const int in_fd_;
  const int out_fd_;
  std::unique_ptr<ReaderTurns> turns_;  // made by build()
  // What only the leader touches: the lines cut, and those not yet acted on.
  InputLines lines_;
  std::deque<InputLines::Line> unread_;
  std::vector<char> read_buf_ = std::vector<char>(65536);
  bool input_ended_ = false;
  ShellHandlers handlers_;
  TestHooks* hooks_;

  // The main loop's queue, and what tells the loop to end.
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopped_ = false;
  std::size_t outstanding_ = 0;  // calls read and not yet answered
  bool ending_ = false;          // input ended, or the window was closed

  // Queued dialog answers, and whether dialogs can still be answered.
  std::mutex dialog_mu_;
  std::condition_variable dialog_cv_;
  std::deque<std::optional<PickedItem>> dialog_answers_;
  bool dialogs_closed_ = false;

  // Queued answers of the next link openings: true fails one.
  std::mutex opener_mu_;
  std::deque<bool> opener_fails_;
};

}  // namespace qm::desktop
