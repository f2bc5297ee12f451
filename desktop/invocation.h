// One call of the front end as a shell hands it to the command dispatcher:
// the command name, its body (the JSON argument value, or the marker of a
// raw-bytes payload), the reply channel that answers the call exactly once,
// and whatever the shell attaches. An invocation is moved from holder to
// holder and never copied.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "records/arguments.h"

namespace qm::desktop {

// One answer: the compact JSON text of the success value (`ok`) or of the
// error value (`!ok`). An answer that shows a secret (a recovery code) has
// its text wiped, spare capacity included, wherever a holder of it goes:
// once delivered, no copy of the text is left to the allocator.
struct Answer {
  Answer() = default;
  Answer(bool succeeded, std::string text) : ok(succeeded), json(std::move(text)) {}
  // A success whose text shows a secret.
  static Answer showing_secret(std::string text);
  Answer(const Answer& other) = default;
  Answer& operator=(const Answer& other);
  Answer(Answer&& other) noexcept;
  Answer& operator=(Answer&& other) noexcept;
  ~Answer();

  bool ok = false;
  std::string json;
  bool shows_secret = false;
};

// Where a shell delivers the answer of one call. `deliver` is called at most
// once, from any thread; the shell hands it on to its main loop.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void deliver(Answer answer) = 0;
};

// Answers one call exactly once. Answering spends the channel (it is then
// empty); a channel that goes away unanswered rejects the call with
// kUnansweredText, so a caller is never left waiting (dropped as a job
// fails, once the failure is reported: desktop/answers_after_failure.h).
class ReplyChannel {
 public:
  static constexpr std::string_view kUnansweredText = "the task did not run to completion";

  ReplyChannel() = default;
  explicit ReplyChannel(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  ReplyChannel(ReplyChannel&&) noexcept = default;
  ReplyChannel& operator=(ReplyChannel&& other) noexcept;
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel();

  // Success with `json_text` (compact JSON) as the body.
  void resolve(std::string json_text) && { std::move(*this).answer({true, std::move(json_text)}); }
  // Rejection with `json_error` (compact JSON) as the error value.
  void reject(std::string json_error) && {
    std::move(*this).answer({false, std::move(json_error)});
  }
  // Rejection with `message` as a JSON string.
  void reject_text(std::string_view message) &&;
  void answer(Answer answer) &&;

  // True once answered (or when it never had a sink).
  bool spent() const { return sink_ == nullptr; }

 private:
  std::unique_ptr<ReplySink> sink_;
};

// What a shell attaches to a call: the address of the page that made it
// (empty for the headless runner). It travels with the call unchanged.
struct ShellAttachments {
  std::string origin;
};

struct Invocation {
  std::string command;
  records::CallBody body;
  ReplyChannel reply;
  ShellAttachments attachments;
};

static_assert(!std::is_copy_constructible_v<Invocation>);
static_assert(std::is_nothrow_move_constructible_v<Invocation>);

}  // namespace qm::desktop
