#include "desktop/headless_shell.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "desktop/dispatch.h"
#include "desktop/headless_line.h"
#include "desktop/input_lines.h"
#include "desktop/thread_pool.h"
#include "platform/memory_dumps.h"
#include "records/json_writer.h"

namespace qm::desktop {
namespace headless_shell_detail {

// Answers one call with a line carrying the call's id, written by the
// thread that answers; the main loop only counts it.
class HeadlessReply final : public ReplySink {
 public:
  HeadlessReply(HeadlessShell& shell, std::string id_json)
      : shell_(shell), id_json_(std::move(id_json)) {}
  void deliver(Answer answer) override { shell_.write_answer(id_json_, answer); }

 private:
  HeadlessShell& shell_;
  std::string id_json_;
};

using OJson = nlohmann::ordered_json;

std::string dump_json(const OJson& value) { return records::to_json_text(value); }

std::string dialog_shown_line(const DialogRequest& request) {
  OJson filters = OJson::array();
  for (const FileFilter& f : request.filters) {
    filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  }
  return dump_json(
      OJson{{"event", "dialog_shown"}, {"mode", word_of(request.mode)}, {"filters", filters}});
}

std::string open_link_line(std::string_view target) {
  return dump_json(OJson{{"event", "open_link"}, {"target", target}});
}

}  // namespace headless_shell_detail

HeadlessShell::HeadlessShell(int in_fd, int out_fd, TestHooks* hooks)
    : in_fd_(in_fd), out_fd_(out_fd), hooks_(hooks) {}

// The readers end first: they use everything else.
HeadlessShell::~HeadlessShell() {
  if (turns_) turns_->join();
}

std::expected<void, std::string> HeadlessShell::build(const AppConfig&) {
  auto timer = make_hand_off_timer();
  if (!timer) return std::unexpected(std::move(timer.error()));
  auto turns = ReaderTurns::open(std::move(*timer), [this] { return lead(); });
  if (!turns) return std::unexpected(std::move(turns.error()));
  turns_ = std::move(*turns);
  // A reader that goes away must not kill the process; writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  return {};
}

int HeadlessShell::run(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  if (handlers_.setup) handlers_.setup();
  if (handlers_.run_event) handlers_.run_event(ReadyEvent{});
  turns_->start();

  std::unique_lock lock(mu_);
  while (!should_stop()) {
    ready_.wait(lock, [this] { return !queue_.empty() || should_stop(); });
    if (queue_.empty()) continue;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  stopped_ = true;
  std::deque<std::move_only_function<void()>> dropped;
  dropped.swap(queue_);
  lock.unlock();
  dropped.clear();
  close_dialogs();
  if (handlers_.run_event) handlers_.run_event(ExitEvent{0});
  return 0;
}

bool HeadlessShell::should_stop() const { return ending_ && outstanding_ == 0; }

void HeadlessShell::close_window() {
  std::lock_guard lock(mu_);
  ending_ = true;
}

void HeadlessShell::post(std::move_only_function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    fn = nullptr;
    return;
  }
  queue_.push_back(std::move(fn));
  ready_.notify_one();
}

std::optional<PickedItem> HeadlessShell::run_dialog(const DialogRequest& request) {
  using namespace headless_shell_detail;
  write_line(dialog_shown_line(request));
  std::unique_lock lock(dialog_mu_);
  dialog_cv_.wait(lock, [this] { return dialogs_closed_ || !dialog_answers_.empty(); });
  if (dialog_answers_.empty()) return std::nullopt;
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

std::expected<void, std::string> HeadlessShell::open(std::string_view target) {
  using namespace headless_shell_detail;
  // Written before the call's answer, which its task writes after this returns.
  write_line(open_link_line(target));
  if (next_opening_fails()) return std::unexpected(std::string("the input said it fails"));
  return {};
}

bool HeadlessShell::next_opening_fails() {
  std::lock_guard lock(opener_mu_);
  if (opener_fails_.empty()) return false;
  const bool fails = opener_fails_.front();
  opener_fails_.pop_front();
  return fails;
}

void HeadlessShell::close_dialogs() {
  {
    std::lock_guard lock(dialog_mu_);
    dialogs_closed_ = true;
  }
  dialog_cv_.notify_all();
}

void HeadlessShell::write_answer(const std::string& id_json, const Answer& answer) {
  write_line({"{\"id\":", id_json, answer.ok ? ",\"ok\":" : ",\"err\":", answer.json, "}"});
  std::lock_guard lock(mu_);
  --outstanding_;
  if (should_stop()) ready_.notify_one();
}

bool HeadlessShell::count_call() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++outstanding_;
  return true;
}

void HeadlessShell::on_main(std::move_only_function<void()> fn) {
  std::promise<void> done;
  std::future<void> ran = done.get_future();
  post([fn = std::move(fn), done = std::move(done)]() mutable {
    fn();
    done.set_value();
  });
  // A closure the ended loop drops breaks the promise, which ends the wait too.
  ran.wait();
}

void HeadlessShell::write_line(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> parts;
  parts.reserve(pieces.size() + 1);
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  static constexpr char kLineEnd = '\n';
  parts.push_back({const_cast<char*>(&kLineEnd), 1});
  std::lock_guard lock(out_mu_);
  std::span<iovec> rest = parts;
  while (!rest.empty()) {
    const ssize_t n = ::writev(out_fd_, rest.data(), static_cast<int>(rest.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away: nothing more can be said
    // Past what was written: whole parts, then into the part it stopped in.
    auto written = static_cast<std::size_t>(n);
    while (!rest.empty() && written >= rest.front().iov_len) {
      written -= rest.front().iov_len;
      rest = rest.subspan(1);
    }
    if (written > 0) {
      rest.front().iov_base = static_cast<char*>(rest.front().iov_base) + written;
      rest.front().iov_len -= written;
    }
  }
}

void HeadlessShell::write_error(std::size_t number, const std::string& text) {
  using namespace headless_shell_detail;
  write_line(dump_json(OJson{{"line", number}, {"error", text}}));
}

bool HeadlessShell::lead() {
  for (;;) {
    bool ended = false;
    std::optional<InputLines::Line> line = next_line(&ended);
    if (!line) {
      if (ended) end_reading();
      return false;
    }
    if (!line->text) {
      write_error(line->number, "the line is longer than " +
                                    std::to_string(InputLines::kDefaultMaxLineBytes) +
                                    " bytes and was not read");
      continue;
    }
    const bool handed_on = handle_line(*line->text, line->number);
    // Parsing the line, and the call if it ran here, moved its bytes and the
    // call's arguments, a secret perhaps, through this thread's vector
    // registers, where they would stay while it waits.
    clear_vector_registers();
    if (handed_on) return true;
  }
}

std::optional<InputLines::Line> HeadlessShell::next_line(bool* ended) {
  const auto keep = [this](InputLines::Line line) { unread_.push_back(std::move(line)); };
  while (unread_.empty()) {
    if (input_ended_) {
      *ended = true;
      return std::nullopt;
    }
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {turns_->ended_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      input_ended_ = true;
    } else if (fds[1].revents) {
      return std::nullopt;  // the shell is going away
    } else {
      const ssize_t n = ::read(in_fd_, read_buf_.data(), read_buf_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        lines_.feed(std::string_view(read_buf_.data(), static_cast<std::size_t>(n)), keep);
        ::explicit_bzero(read_buf_.data(), static_cast<std::size_t>(n));
      } else {
        input_ended_ = true;
      }
    }
    if (input_ended_) lines_.finish(keep);
    // Cutting the lines moved their bytes through this thread's vector
    // registers, where the last long line would stay while it acts on them.
    clear_vector_registers();
  }
  InputLines::Line line = std::move(unread_.front());
  unread_.pop_front();
  return line;
}

// The input has ended: the waiting readers end, and so does each busy one
// once its call has answered; the main loop ends once every call has.
void HeadlessShell::end_reading() {
  turns_->end();
  post([this] { end_input(); });
}

void HeadlessShell::end_input() {
  close_window();
  close_dialogs();
}

bool HeadlessShell::handle_line(std::string& line, std::size_t number) {
  auto read = read_headless_line(line, hooks_ != nullptr);
  // A call's secret is in its body now; the line is not needed any more.
  records::wipe_text(line);
  if (!read) {
    write_error(number, read.error());
    return false;
  }
  if (auto* call = std::get_if<CallLine>(&*read)) return act_on(*call);
  std::visit([this](auto& message) { act_on(message); }, *read);
  return false;
}

void HeadlessShell::act_on(BlankLine&) {}

bool HeadlessShell::act_on(CallLine& call) {
  using namespace headless_shell_detail;
  if (!count_call()) return false;
  Invocation invocation{
      std::move(call.command),
      std::move(call.body),
      ReplyChannel(std::make_unique<HeadlessReply>(*this, std::move(call.id_json))),
      {}};
  const CommandSpec* entry = handlers_.command_anywhere && handlers_.start_anywhere
                                 ? handlers_.command_anywhere(invocation.command)
                                 : nullptr;
  if (!entry) {
    on_main([this, &invocation] {
      if (!handlers_.invoke || !handlers_.invoke(std::move(invocation))) {
        std::move(invocation.reply).reject_text(unknown_command_text(invocation.command));
      }
    });
    return false;
  }
  const std::optional<ReaderTurns::Turn> turn =
      handlers_.run_here ? turns_->begin_call() : std::nullopt;
  if (!turn) {
    handlers_.start_anywhere(*entry, std::move(invocation));
    return false;
  }
  // Should the call outlast the hand-off, another reader reads on
  // meanwhile: the next line is not kept waiting longer. Should its task
  // throw, the call is answered and this reader goes on, as a worker does.
  run_job(ReaderTurns::kThreadName,
          [this, entry, &invocation] { handlers_.run_here(*entry, std::move(invocation)); });
  return !turns_->end_call(*turn);
}

void HeadlessShell::act_on(DropLine& drop) {
  on_main([this, &drop] {
    if (handlers_.window_event) handlers_.window_event(std::move(drop.drop));
    write_line(drop.told_line);
  });
}

void HeadlessShell::act_on(CloseLine&) {
  on_main([this] {
    if (handlers_.window_event) handlers_.window_event(CloseRequestedEvent{});
    write_line(R"({"event":"quillmark:close-requested"})");
  });
}

void HeadlessShell::act_on(DialogAnswerLine& answer) {
  {
    std::lock_guard lock(dialog_mu_);
    dialog_answers_.push_back(std::move(answer.item));
  }
  dialog_cv_.notify_one();
}

void HeadlessShell::act_on(OpenerAnswerLine& answer) {
  std::lock_guard lock(opener_mu_);
  opener_fails_.push_back(answer.fails);
}

void HeadlessShell::act_on(TestReleaseLine&) { hooks_->release(); }

}  // namespace qm::desktop
