#include "desktop/invocation.h"

#include "records/reply.h"

namespace qm::desktop {

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
  if (this != &other) {
    if (sink_) std::move(*this).reject_text(kUnansweredText);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

ReplyChannel::~ReplyChannel() {
  if (sink_) std::move(*this).reject_text(kUnansweredText);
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
