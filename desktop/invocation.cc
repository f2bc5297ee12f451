#include "desktop/invocation.h"

#include "desktop/answers_after_failure.h"
#include "records/json_node.h"
#include "records/reply.h"

namespace qm::desktop {

Answer Answer::showing_secret(std::string text) {
  Answer answer(true, std::move(text));
  answer.shows_secret = true;
  return answer;
}

Answer& Answer::operator=(const Answer& other) {
  if (this != &other) {
    if (shows_secret) records::wipe_text(json);
    ok = other.ok;
    json = other.json;
    shows_secret = other.shows_secret;
  }
  return *this;
}

// A short text lies in the string itself, and moving copies it: the one
// moved from is wiped as well.
Answer::Answer(Answer&& other) noexcept
    : ok(other.ok), json(std::move(other.json)), shows_secret(other.shows_secret) {
  if (shows_secret) records::wipe_text(other.json);
}

Answer& Answer::operator=(Answer&& other) noexcept {
  if (this != &other) {
    if (shows_secret) records::wipe_text(json);
    ok = other.ok;
    json = std::move(other.json);
    shows_secret = other.shows_secret;
    if (shows_secret) records::wipe_text(other.json);
  }
  return *this;
}

Answer::~Answer() {
  if (shows_secret) records::wipe_text(json);
}

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
  if (this != &other) {
    if (sink_) std::move(*this).reject_text(kUnansweredText);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

ReplyChannel::~ReplyChannel() {
  if (!sink_) return;
  // Dropped by a job that failed: answered once the failure is reported.
  if (AnswersAfterFailure* scope = AnswersAfterFailure::unwinding(); scope && scope->hold(*this)) {
    return;
  }
  std::move(*this).reject_text(kUnansweredText);
}

void ReplyChannel::reject_text(std::string_view message) && {
  std::move(*this).reject(records::write_failure(message));
}

void ReplyChannel::answer(Answer answer) && {
  if (!sink_) return;
  // Spend the channel before delivering, so a sink that throws cannot be
  // asked to deliver twice.
  std::unique_ptr<ReplySink> sink = std::move(sink_);
  sink->deliver(std::move(answer));
}

}  // namespace qm::desktop
