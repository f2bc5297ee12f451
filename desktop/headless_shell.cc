#include "desktop/headless_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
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

// The hand-off timer's expiry counts from when it is set, once; a zero time
// stops it and drops an expiry not yet taken.
void set_hand_off_timer(int fd, std::chrono::microseconds after) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000 * 1000);
  (void)::timerfd_settime(fd, 0, &when, nullptr);
}

}  // namespace headless_shell_detail

HeadlessShell::HeadlessShell(int in_fd, int out_fd, TestHooks* hooks)
    : in_fd_(in_fd), out_fd_(out_fd), hooks_(hooks) {}

HeadlessShell::~HeadlessShell() {
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(lead_mu_);
    reading_over_ = true;
    readers.swap(readers_);
  }
  wake_readers();
  for (auto& t : readers) t.join();
  for (int fd : {wake_fds_[0], wake_fds_[1], hand_off_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::expected<void, std::string> HeadlessShell::build(const AppConfig&) {
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  hand_off_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (hand_off_fd_ < 0) {
    return std::unexpected(std::string("cannot create a timer: ") + std::strerror(errno));
  }
  // A reader that goes away must not kill the process; writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  return {};
}

int HeadlessShell::run(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  if (handlers_.setup) handlers_.setup();
  if (handlers_.run_event) handlers_.run_event(ReadyEvent{});
  {
    std::lock_guard lock(lead_mu_);
    readers_.emplace_back([this] { reader(true); });
  }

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

void HeadlessShell::reader(bool leads) {
  if (!leads && !await_lead()) return;
  while (lead()) {
    // The call run here moved its arguments, secrets too, through this
    // thread's vector registers.
    clear_vector_registers();
    if (!await_lead()) return;
  }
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
    if (handle_line(*line->text, line->number)) return true;
    // Parsing the line moved its bytes, a secret perhaps, through this
    // thread's vector registers, where they would stay while it waits.
    clear_vector_registers();
  }
}

std::optional<InputLines::Line> HeadlessShell::next_line(bool* ended) {
  const auto keep = [this](InputLines::Line line) { unread_.push_back(std::move(line)); };
  while (unread_.empty()) {
    if (input_ended_) {
      *ended = true;
      return std::nullopt;
    }
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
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

std::optional<std::uint64_t> HeadlessShell::arm_hand_off() {
  using namespace headless_shell_detail;
  std::lock_guard lock(lead_mu_);
  if (reading_over_) return std::nullopt;
  if (followers_ == 0) {
    if (readers_.size() >= kMaxReaders) return std::nullopt;
    try {
      readers_.emplace_back([this] { reader(false); });
    } catch (const std::system_error&) {
      return std::nullopt;  // no thread to be had: the call goes to the workers
    }
    ++followers_;  // counted now, so that the next call starts no other
  }
  leader_in_call_ = true;
  set_hand_off_timer(hand_off_fd_, kHandOffAfter);
  return lead_turn_;
}

bool HeadlessShell::keep_lead(std::uint64_t turn) {
  using namespace headless_shell_detail;
  std::lock_guard lock(lead_mu_);
  if (lead_turn_ != turn) {
    ++followers_;
    return false;
  }
  leader_in_call_ = false;
  set_hand_off_timer(hand_off_fd_, std::chrono::microseconds(0));
  return true;
}

bool HeadlessShell::await_lead() {
  std::unique_lock lock(lead_mu_);
  for (;;) {
    if (reading_over_) {
      --followers_;
      return false;
    }
    lock.unlock();
    pollfd fds[2] = {{hand_off_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    const bool failed = ::poll(fds, 2, -1) < 0 && errno != EINTR;
    lock.lock();
    if (failed) {
      --followers_;  // this reader ends; the leader starts another when needed
      return false;
    }
    // Taken under the lock, so that a leader whose call has just ended
    // (which stops the timer under it too) keeps its lead.
    std::uint64_t expiries = 0;
    if (leader_in_call_ && ::read(hand_off_fd_, &expiries, sizeof expiries) > 0) {
      leader_in_call_ = false;
      ++lead_turn_;
      --followers_;
      return true;
    }
  }
}

void HeadlessShell::wake_readers() {
  if (wake_fds_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wake_fds_[1], &byte, 1);
  }
}

// The input has ended: the waiting readers end, and so does each busy one
// once its call has answered; the main loop ends once every call has.
void HeadlessShell::end_reading() {
  {
    std::lock_guard lock(lead_mu_);
    reading_over_ = true;
  }
  wake_readers();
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
  const auto dispatch = [this, &invocation] {
    if (!handlers_.invoke || !handlers_.invoke(std::move(invocation))) {
      std::move(invocation.reply).reject_text(unknown_command_text(invocation.command));
    }
  };
  if (!handlers_.invokes_anywhere || !handlers_.invokes_anywhere(invocation.command)) {
    on_main(dispatch);
    return false;
  }
  const std::optional<std::uint64_t> turn =
      handlers_.run_here ? arm_hand_off() : std::optional<std::uint64_t>();
  if (!turn) {
    dispatch();
    return false;
  }
  // Should the call outlast kHandOffAfter, another reader reads on
  // meanwhile: the next line is not kept waiting longer.
  if (!handlers_.run_here(std::move(invocation))) {
    std::move(invocation.reply).reject_text(unknown_command_text(invocation.command));
  }
  return !keep_lead(*turn);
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
