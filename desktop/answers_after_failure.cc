#include "desktop/answers_after_failure.h"

#include <exception>
#include <utility>

namespace qm::desktop {
namespace answers_after_failure_detail {

AnswersAfterFailure*& current() {
  thread_local AnswersAfterFailure* scope = nullptr;
  return scope;
}

}  // namespace answers_after_failure_detail

AnswersAfterFailure::AnswersAfterFailure()
    : outer_(answers_after_failure_detail::current()), exceptions_(std::uncaught_exceptions()) {
  answers_after_failure_detail::current() = this;
}

AnswersAfterFailure::~AnswersAfterFailure() {
  answers_after_failure_detail::current() = outer_;
  for (std::size_t i = 0; i < count_; ++i) {
    const ReplyChannel answered = std::move(held_[i]);  // answers as it goes
  }
}

AnswersAfterFailure* AnswersAfterFailure::unwinding() {
  AnswersAfterFailure* scope = answers_after_failure_detail::current();
  return scope && std::uncaught_exceptions() > scope->exceptions_ ? scope : nullptr;
}

bool AnswersAfterFailure::hold(ReplyChannel& channel) {
  if (count_ == kPlaces) return false;
  held_[count_++] = std::move(channel);
  return true;
}

}  // namespace qm::desktop
