// Test support for the desktop module's in-process tests: a shell that runs
// no loop and answers dialogs from a queue, and a box that catches the answer
// of one call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/invocation.h"
#include "desktop/shell.h"
#include "records/arguments.h"

namespace qm::testing {

// Catches the answer of one call; `wait` blocks until it arrives.
class AnswerBox {
 public:
  AnswerBox() : state_(std::make_shared<State>()) {}

  desktop::ReplyChannel channel() { return desktop::ReplyChannel(std::make_unique<Sink>(state_)); }

  // The answer, or nothing when none came within `limit` (a guard against a
  // hang, not a timing expectation).
  std::optional<desktop::Answer> wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, limit, [&] { return state_->answer.has_value(); });
    return state_->answer;
  }
  std::optional<desktop::Answer> peek() const {
    std::lock_guard lock(state_->mu);
    return state_->answer;
  }
  int deliveries() const {
    std::lock_guard lock(state_->mu);
    return state_->deliveries;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::optional<desktop::Answer> answer;
    int deliveries = 0;
  };
  struct Sink final : desktop::ReplySink {
    explicit Sink(std::shared_ptr<State> s) : state(std::move(s)) {}
    void deliver(desktop::Answer a) override {
      std::lock_guard lock(state->mu);
      ++state->deliveries;
      state->answer = std::move(a);
      state->cv.notify_all();
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

// A shell without a loop: closures run at once, dialogs answer from a queue
// (cancel when it is empty).
class TestShell final : public desktop::Shell {
 public:
  std::expected<void, std::string> build(const desktop::AppConfig&) override { return {}; }
  int run(desktop::ShellHandlers) override { return 0; }
  void close_window() override { closed = true; }
  void post(std::move_only_function<void()> fn) override { fn(); }
  std::optional<PickedItem> run_dialog(const desktop::DialogRequest& request) override {
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (answers.empty()) return std::nullopt;
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  // Records the target and opens nothing.
  std::expected<void, std::string> open(std::string_view target) override {
    std::lock_guard lock(mu);
    opened.emplace_back(target);
    return {};
  }

  std::mutex mu;
  std::deque<std::string> opened;
  std::deque<std::optional<PickedItem>> answers;
  std::deque<desktop::DialogRequest> requests;
  bool closed = false;
};

// A call of `name` with the JSON arguments `json`, answered into `box`.
inline desktop::Invocation invocation(std::string name, std::string_view json, AnswerBox& box) {
  return desktop::Invocation{
      std::move(name), records::CallBody::parse(json).value(), box.channel(), {}};
}

}  // namespace qm::testing
