#include "desktop/headless_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "desktop/dispatch.h"
#include "desktop/headless_line.h"
#include "desktop/input_lines.h"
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

HeadlessShell::~HeadlessShell() {
  if (wake_fds_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wake_fds_[1], &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

std::expected<void, std::string> HeadlessShell::build(const AppConfig&) {
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  // A reader that goes away must not kill the process; writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  return {};
}

int HeadlessShell::run(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  if (handlers_.setup) handlers_.setup();
  if (handlers_.run_event) handlers_.run_event(ReadyEvent{});
  reader_ = std::thread([this] { read_input(); });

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

// Input thread: splits the input into lines and acts on each in turn.
void HeadlessShell::read_input() {
  InputLines lines;
  const auto hand_on = [this](InputLines::Line line) {
    if (line.text) {
      handle_line(*line.text, line.number);
      return records::wipe_text(*line.text);  // a call's secret, now in its body
    }
    write_error(line.number, "the line is longer than " +
                                 std::to_string(InputLines::kDefaultMaxLineBytes) +
                                 " bytes and was not read");
  };
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) return;  // the shell is going away
    const ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), hand_on);
    ::explicit_bzero(buf, static_cast<std::size_t>(n));
    // Cutting and parsing the lines moved their bytes through this thread's
    // vector registers, where the last long line stays until this thread
    // blocks again for the next input.
    clear_vector_registers();
  }
  lines.finish(hand_on);
  clear_vector_registers();
  post([this] { end_input(); });
}

void HeadlessShell::end_input() {
  close_window();
  close_dialogs();
}

void HeadlessShell::handle_line(const std::string& line, std::size_t number) {
  auto read = read_headless_line(line, hooks_ != nullptr);
  if (!read) return write_error(number, read.error());
  std::visit([this](auto& message) { act_on(message); }, *read);
}

void HeadlessShell::act_on(BlankLine&) {}

void HeadlessShell::act_on(CallLine& call) {
  using namespace headless_shell_detail;
  if (!count_call()) return;
  Invocation invocation{
      std::move(call.command),
      std::move(call.body),
      ReplyChannel(std::make_unique<HeadlessReply>(*this, std::move(call.id_json))),
      {}};
  const auto dispatch = [this, &invocation] {
    if (!handlers_.invoke || !handlers_.invoke(std::move(invocation))) {
      std::move(invocation.reply).reject_text(unknown_command_text(invocation.command));
    }
  };
  if (handlers_.invokes_anywhere && handlers_.invokes_anywhere(invocation.command)) {
    return dispatch();
  }
  on_main(dispatch);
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
